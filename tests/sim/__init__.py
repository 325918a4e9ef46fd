"""The simulated drive: one drive model (`model.Drive`) with a front end per transport (Modbus TCP, the
UDP bootloader link, Modbus RTU and OL frames on pseudo-terminals), run as a process by `sim.drive`
and started from tests with `sim.process.SimProcess`; `sim.netns` makes the private network namespaces
in which the network tests run."""
