"""Reads the registrations for the exit of the process out of a built image's machine code.

The compiler registers the destructor of every static object that has one with a call to __cxa_atexit: in
the image's static initialisers for an object of namespace scope, at its first use for one that is local
to a function. Both are calls in the image's code, so reading every such call, with the destructor and the
object that the call passes, lists them all, whether or not anything has run yet. A call through atexit
(which registers a plain function) is read the same way.

x86-64 only: the System V calling convention passes the destructor in rdi and the object in rsi. Each is
followed backwards from the call through register copies and stack slots to the instruction that loads an
address (a lea relative to the instruction pointer, or a load from the global offset table, read through
the image's relocations) and named from the image's symbol table."""

import re
import subprocess
from dataclasses import dataclass

# The registering functions, as the disassembly names the targets of their calls: the one for destructors
# (a function and its object) and those for plain exit handlers (a function alone).
DESTRUCTOR_REGISTERING = re.compile(r"<__cxa_atexit(?:@plt|@@?[A-Z_0-9.]+)?>")
HANDLER_REGISTERING = re.compile(r"<(?:atexit|on_exit|at_quick_exit)(?:@plt|@@?[A-Z_0-9.]+)?>")
# The C library's own stubs that pass a handler on to __cxa_atexit: their callers are what is read.
STUBS = {"atexit", "on_exit", "at_quick_exit"}
THREAD_LOCAL = re.compile(r"<__cxa_thread_atexit(?:_impl)?(?:@plt)?>")

FUNCTION = re.compile(r"^([0-9a-f]+) <(.+)>:$")
INSTRUCTION = re.compile(r"^\s*([0-9a-f]+):\s+(.*)$")
COMMENT_ADDRESS = re.compile(r"#\s*([0-9a-f]+)(?:\s+<[^>]*>)?\s*$")
RIP_RELATIVE = re.compile(r"\[rip[+-]0x[0-9a-f]+\]")
REGISTER_PLUS = re.compile(r"^\[([a-z0-9]+)([+-]0x[0-9a-f]+)?\]$")
STACK_SLOT = re.compile(r"^(?:QWORD PTR )?\[(rsp|rbp)([+-]0x[0-9a-f]+)?\]$")

# Every name of a 64-bit register's low parts, mapped to the register.
REGISTERS = {}
for wide, low32, low16, low8 in [
    ("rax", "eax", "ax", "al"), ("rbx", "ebx", "bx", "bl"), ("rcx", "ecx", "cx", "cl"),
    ("rdx", "edx", "dx", "dl"), ("rsi", "esi", "si", "sil"), ("rdi", "edi", "di", "dil"),
    ("rbp", "ebp", "bp", "bpl"), ("rsp", "esp", "sp", "spl"),
]:
    for name in (wide, low32, low16, low8):
        REGISTERS[name] = wide
for number in range(8, 16):
    for suffix in ("", "d", "w", "b"):
        REGISTERS[f"r{number}{suffix}"] = f"r{number}"
# Instructions that write no register operand of theirs.
NO_DESTINATION = {"cmp", "test", "push", "jmp", "call", "ret", "nop", "endbr64", "bt"}


@dataclass
class Registration:
    image: str
    function: str       # the function that registers (demangled)
    address: int        # of the call
    destructor: str     # the destructor or exit handler (demangled); "" when it could not be read
    obj: str            # the object it is given (demangled); "" when it could not be read or for a handler
    handler: bool       # a plain exit handler (atexit), which is given no object
    thread_local: bool  # registered for the end of a thread (its thread's exit), not the process's

    @property
    def name(self):
        """What the registration is known by: the object, or a handler's function."""
        return self.destructor if self.handler else self.obj

    @property
    def read_whole(self):
        return bool(self.destructor) and (self.handler or bool(self.obj))

    def describe(self):
        what = "exit handler" if self.handler else (self.obj or "<object not read>")
        return (f"{what} -- {self.destructor or '<function not read>'} "
                f"(registered in {self.function} at {self.address:#x})")


def _run(*command):
    return subprocess.run(list(command), check=True, capture_output=True, text=True).stdout


def _demangle(names):
    names = list(names)
    if not names:
        return {}
    out = subprocess.run(["c++filt"], input="\n".join(names) + "\n", check=True, capture_output=True,
                         text=True).stdout.splitlines()
    return dict(zip(names, out))


class _Symbols:
    """The image's defined symbols by address (with their sizes), and the targets of its global offset
    table's slots."""

    def __init__(self, path):
        self.by_address = {}
        self.sized = []
        for line in _run("nm", "-S", "--defined-only", path).splitlines():
            fields = line.split()
            if len(fields) == 4:
                address, size, _, name = fields
                start = int(address, 16)
                self.sized.append((start, start + int(size, 16), name))
            elif len(fields) == 3:
                address, _, name = fields
                start = int(address, 16)
            else:
                continue
            self.by_address.setdefault(start, name)
        self.slots = {}
        for line in _run("readelf", "-rW", path).splitlines():
            fields = line.split()
            if len(fields) < 3 or not re.fullmatch(r"[0-9a-f]{8,}", fields[0]):
                continue
            slot = int(fields[0], 16)
            kind = fields[2]
            if kind == "R_X86_64_RELATIVE" and len(fields) >= 4:
                self.slots[slot] = ("address", int(fields[3], 16))
            elif kind in ("R_X86_64_GLOB_DAT", "R_X86_64_64") and len(fields) >= 5:
                self.slots[slot] = ("name", fields[4].split("@")[0])

    def name(self, address):
        if address in self.by_address:
            return self.by_address[address]
        for start, end, name in self.sized:
            if start <= address < end:
                return f"{name}+{address - start:#x}"
        return ""

    def slot_target(self, slot):
        target = self.slots.get(slot)
        if target is None:
            return ""
        kind, value = target
        return self.name(value) if kind == "address" else value


def _destination_and_source(operands):
    # Intel syntax: destination first. Commas inside brackets never occur before the first operand's end.
    text = operands.split("#")[0].strip()
    if "," not in text:
        return text, ""
    destination, source = text.split(",", 1)
    return destination.strip(), source.strip()


def _trace(instructions, index, register, symbols):
    """The symbol whose address the register (or stack slot) holds at instructions[index], or ""."""
    tracked = register
    offset = 0  # what lea added to the register followed now on its way to the one traced
    for back in range(index - 1, -1, -1):
        mnemonic, operands = instructions[back][1], instructions[back][2]
        if mnemonic == "call":
            # What a call returns is not read here. Any other register the compiler reads after a call
            # holds what it held before (a callee-saved one, or one that the compiler knows the callee
            # leaves alone); one that the call changed would have been loaded again after it.
            if tracked == "rax":
                return ""
            continue
        if mnemonic in NO_DESTINATION or mnemonic.startswith("j"):
            continue
        destination, source = _destination_and_source(operands)
        written = REGISTERS.get(destination, destination)
        if written != tracked:
            continue
        if mnemonic == "lea" and RIP_RELATIVE.search(source):
            match = COMMENT_ADDRESS.search(operands)
            return symbols.name(int(match.group(1), 16) + offset) if match else ""
        if mnemonic == "mov" and RIP_RELATIVE.search(source):
            match = COMMENT_ADDRESS.search(operands)
            return symbols.slot_target(int(match.group(1), 16)) if match and offset == 0 else ""
        if mnemonic == "mov" and source in REGISTERS:
            tracked = REGISTERS[source]
            continue
        if mnemonic == "mov" and STACK_SLOT.match(source):
            tracked = source.replace("QWORD PTR ", "")
            continue
        displaced = REGISTER_PLUS.match(source) if mnemonic == "lea" else None
        if displaced and displaced.group(1) in REGISTERS:
            tracked = REGISTERS[displaced.group(1)]
            offset += int(displaced.group(2), 16) if displaced.group(2) else 0
            continue
        return ""
    return ""


def fini_functions(path):
    """The functions of the image's .fini_array, which the exit calls besides the registrations (a function
    declared __attribute__((destructor)) lands there), demangled."""
    start = end = None
    for line in _run("readelf", "-SW", path).splitlines():
        match = re.search(r"\]\s+\.fini_array\s+\S+\s+([0-9a-f]+)\s+[0-9a-f]+\s+([0-9a-f]+)", line)
        if match:
            start = int(match.group(1), 16)
            end = start + int(match.group(2), 16)
    if start is None:
        return []
    symbols = _Symbols(path)
    names = [symbols.slot_target(slot) for slot in sorted(symbols.slots) if start <= slot < end]
    readable = _demangle(name for name in names if name)
    return [readable.get(name, name) if name else "" for name in names]


def registrations(path, image_name):
    """Every registration for the exit that the image's code makes."""
    symbols = _Symbols(path)
    listing = _run("objdump", "-d", "-M", "intel", "--no-show-raw-insn", "-w", path)
    found = []
    function = ""
    instructions = []

    def finish():
        for index, (address, mnemonic, operands) in enumerate(instructions):
            thread_local = bool(THREAD_LOCAL.search(operands))
            handler = bool(HANDLER_REGISTERING.search(operands))
            if not thread_local and not handler and not DESTRUCTOR_REGISTERING.search(operands):
                continue
            if "@plt" in function or function in STUBS:
                continue
            if mnemonic not in ("call", "jmp"):
                # The registering function's address taken for a call that is not read here: listed as
                # a registration that could not be read, so that nothing goes unseen.
                found.append((function, address, "", "", handler, thread_local))
                continue
            obj = "" if handler else _trace(instructions, index, "rsi", symbols)
            found.append((function, address, _trace(instructions, index, "rdi", symbols), obj, handler,
                          thread_local))

    for line in listing.splitlines():
        header = FUNCTION.match(line)
        if header:
            finish()
            function = header.group(2)
            instructions = []
            continue
        match = INSTRUCTION.match(line)
        if not match:
            continue
        text = match.group(2).strip()
        for prefix in ("bnd ", "notrack ", "lock "):
            if text.startswith(prefix):
                text = text[len(prefix):]
        parts = text.split(None, 1)
        if not parts:
            continue
        mnemonic = parts[0]
        operands = parts[1] if len(parts) > 1 else ""
        # A stack slot is named [rsp+0x8] both where a store writes it and where a load reads it.
        if mnemonic == "mov" and operands.startswith("QWORD PTR [r"):
            operands = operands[len("QWORD PTR "):]
        instructions.append((int(match.group(1), 16), mnemonic, operands))
    finish()

    names = _demangle({name.split("+")[0] for entry in found for name in (entry[0], entry[2], entry[3]) if name})

    def readable(name):
        if not name:
            return ""
        base, _, offset = name.partition("+")
        return names.get(base, base) + (f"+{offset}" if offset else "")

    return [Registration(image_name, readable(function), address, readable(destructor), readable(obj), handler, tl)
            for function, address, destructor, obj, handler, tl in found]
