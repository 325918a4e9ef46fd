"""Reads the registrations for the exit of the process out of a built image's machine code.

The compiler registers the destructor of every static object that has one with a call to __cxa_atexit: in
the image's static initialisers for an object of namespace scope, at its first use for one that is local
to a function. Both are calls in the image's code, so reading every such call, with the destructor and the
object that the call passes, lists them all, whether or not anything has run yet. A call through atexit
(which registers a plain function) is read the same way.

x86-64 only: the System V calling convention passes the destructor in rdi and the object in rsi. Each is
followed backwards from the call through register copies and stack slots to the instruction that loads an
address (a lea relative to the instruction pointer, or a load from the global offset table, read through
the image's relocations) and named from the image's symbol table.

Reading the calls lists every registration only while every other way to reach a registering function is
seen too: a call through a pointer held in data, or through an address loaded into a register, passes
what no trace here reads. So every reference to a registering function is read as well: its entry in the
procedure linkage table, its slots in the global offset table and in data (the image's dynamic
relocations that name it), and its address where the image holds its code (the C library's atexit stub,
linked into each image). A direct call (to its entry, to its code, or through its slot of the global offset
table) is a registration read above; every other reference, in code or in data, is listed as a use that
was not read (Image.other_uses)."""

import re
import subprocess
from dataclasses import dataclass

# The registering functions: the one for destructors (a function and its object), those for plain exit
# handlers (a function alone) and those for the end of a thread.
DESTRUCTOR_REGISTERING = {"__cxa_atexit"}
HANDLER_REGISTERING = {"atexit", "on_exit", "at_quick_exit"}
THREAD_LOCAL = {"__cxa_thread_atexit", "__cxa_thread_atexit_impl"}
REGISTERING = DESTRUCTOR_REGISTERING | HANDLER_REGISTERING | THREAD_LOCAL
# The C library's own stubs that pass a handler on to __cxa_atexit: their callers are what is read.
STUBS = {"atexit", "on_exit", "at_quick_exit"}
# A name as the disassembly gives it: "__cxa_atexit@plt", "__cxa_atexit@GLIBC_2.2.5", "atexit+0x4".
ANNOTATED = re.compile(r"<([A-Za-z_][A-Za-z0-9_.]*)(?:@@?[A-Za-z_0-9.]+)?(?:[+-]0x[0-9a-f]+)?>")
BRANCH_TARGET = re.compile(r"^([0-9a-f]+) <")
PLT_ENTRY = re.compile(r"^([0-9a-f]+) <([A-Za-z_][A-Za-z0-9_.]*)@plt>:$", re.MULTILINE)
# The relocations of the slots through which the code calls a function of another image.
CALL_SLOTS = {"R_X86_64_JUMP_SLOT", "R_X86_64_GLOB_DAT"}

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
        # A thread's own object (thread_local) is reached through the thread's storage, which no trace here
        # reads: its destructor says what it is, and the exit destroys only the exiting thread's copy.
        return bool(self.destructor) and (self.handler or self.thread_local or bool(self.obj))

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
    """The image's defined symbols by address (with their sizes), its dynamic relocations, and the targets
    of its global offset table's slots."""

    def __init__(self, path):
        self.by_address = {}
        self.sized = []
        # The registering functions whose code the image holds (the C library's stubs), by address.
        self.registering_code = {}
        for line in _run("nm", "-S", "--defined-only", path).splitlines():
            fields = line.split()
            if len(fields) == 4:
                address, size, kind, name = fields
                start = int(address, 16)
                self.sized.append((start, start + int(size, 16), name))
            elif len(fields) == 3:
                address, kind, name = fields
                start = int(address, 16)
            else:
                continue
            self.by_address.setdefault(start, name)
            if kind in "tTwWiI" and name in REGISTERING:
                self.registering_code[start] = name
        self.slots = {}
        # Every dynamic relocation: (where, kind, the symbol it names or "", the address it gives when it
        # names no symbol, else None).
        self.relocations = []
        for line in _run("readelf", "-rW", path).splitlines():
            fields = line.split()
            if len(fields) < 4 or not re.fullmatch(r"[0-9a-f]{8,}", fields[0]) or not fields[2].startswith("R_"):
                continue
            slot = int(fields[0], 16)
            kind = fields[2]
            if len(fields) >= 5:
                symbol = fields[4].split("@")[0]
                self.relocations.append((slot, kind, symbol, None))
                if kind in ("R_X86_64_GLOB_DAT", "R_X86_64_64"):
                    self.slots[slot] = ("name", symbol)
            else:
                value = int(fields[3], 16)
                self.relocations.append((slot, kind, "", value))
                if kind == "R_X86_64_RELATIVE":
                    self.slots[slot] = ("address", value)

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


def _fini_functions(path, symbols):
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
    names = [symbols.slot_target(slot) for slot in sorted(symbols.slots) if start <= slot < end]
    readable = _demangle(name for name in names if name)
    return [readable.get(name, name) if name else "" for name in names]


def _functions(listing):
    """The disassembly as (function, [(address, mnemonic, operands)]), in the listing's order."""
    functions = []
    instructions = None
    for line in listing.splitlines():
        header = FUNCTION.match(line)
        if header:
            instructions = []
            functions.append((header.group(2), int(header.group(1), 16), instructions))
            continue
        match = INSTRUCTION.match(line)
        if not match or instructions is None:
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
    return functions


def _reference(mnemonic, operands, watched):
    """The registering function that an instruction refers to, and how: "entry", "code", "slot" or "data"
    when it refers to an address of watched (a branch's target, or an address relative to the instruction
    pointer), "name" when only the name that the disassembly gives it says so; ("", "") for none."""
    addresses = []
    target = BRANCH_TARGET.match(operands) if mnemonic == "call" or mnemonic.startswith("j") else None
    if target:
        addresses.append(int(target.group(1), 16))
    annotated = COMMENT_ADDRESS.search(operands)
    if annotated:
        addresses.append(int(annotated.group(1), 16))
    for address in addresses:
        if address in watched:
            return watched[address]
    for name in ANNOTATED.findall(operands):
        if name in REGISTERING:
            return name, "name"
    return "", ""


def _direct_call(mnemonic, operands, how):
    """Whether the instruction calls the function it refers to directly: a call or a jump (a tail call) to
    its entry in the procedure linkage table or to its code, or through its slot of the global offset
    table."""
    if mnemonic != "call" and not mnemonic.startswith("j"):
        return False
    if how in ("entry", "code"):
        return bool(BRANCH_TARGET.match(operands))
    return how == "slot" and bool(re.match(r"^QWORD PTR \[rip[+-]0x[0-9a-f]+\]", operands))


@dataclass
class Image:
    registrations: list  # of Registration
    other_uses: list     # of str: each reference to a registering function that is not a call read here
    fini: list           # of str: the functions of the .fini_array, demangled


def read(path, image_name):
    """Every registration for the exit that the image's code makes, every other use of a registering
    function, and the functions of its .fini_array."""
    symbols = _Symbols(path)
    listing = _run("objdump", "-d", "-M", "intel", "--no-show-raw-insn", "-w", path)

    # The addresses through which the image reaches a registering function.
    watched = {address: (name, "code") for address, name in symbols.registering_code.items()}
    for match in PLT_ENTRY.finditer(listing):
        if match.group(2) in REGISTERING:
            watched[int(match.group(1), 16)] = (match.group(2), "entry")
    for slot, kind, symbol, _ in symbols.relocations:
        if symbol in REGISTERING:
            watched[slot] = (symbol, "slot" if kind in CALL_SLOTS else "data")

    # Only the functions whose text names a registering function or one of those addresses are read
    # instruction by instruction (a branch's target and an address after "#" follow a space): a search of
    # each function's text for the names and addresses finds them at a fraction of the cost.
    mentions = [f" {address:x}" for address in watched] + [f"<{name}" for name in REGISTERING]
    functions = []
    for text in re.split(r"\n\s*\n", listing):
        if any(mention in text for mention in mentions):
            functions.extend(_functions(text))

    found = []
    other_uses = []
    for function, _, instructions in functions:
        # The procedure linkage table's entries read their slots; the C library's stubs pass their handler
        # on to __cxa_atexit, and their callers are read instead.
        if "@plt" in function or function.startswith(".plt") or function in STUBS:
            continue
        for index, (address, mnemonic, operands) in enumerate(instructions):
            name, how = _reference(mnemonic, operands, watched)
            if not name:
                continue
            if not _direct_call(mnemonic, operands, how):
                other_uses.append(("code", function, address, name, " ".join(f"{mnemonic} {operands}".split())))
                continue
            handler = name in HANDLER_REGISTERING
            thread_local = name in THREAD_LOCAL
            obj = "" if handler else _trace(instructions, index, "rsi", symbols)
            found.append((function, address, _trace(instructions, index, "rdi", symbols), obj, handler,
                          thread_local))

    # Data that holds a registering function's address, or the address of its entry, code or slot.
    for slot, kind, symbol, value in symbols.relocations:
        if symbol in REGISTERING and kind not in CALL_SLOTS:
            other_uses.append(("data", symbols.name(slot), slot, symbol, f"{kind} {symbol}"))
        elif value is not None and value in watched:
            other_uses.append(("data", symbols.name(slot), slot, watched[value][0],
                               f"{kind} {value:#x} (its {watched[value][1]})"))

    names = _demangle({name.split("+")[0] for entry in found for name in (entry[0], entry[2], entry[3]) if name} |
                      {use[1].split("+")[0] for use in other_uses if use[1]})

    def readable(name):
        if not name:
            return ""
        base, _, offset = name.partition("+")
        return names.get(base, base) + (f"+{offset}" if offset else "")

    registrations = [Registration(image_name, readable(function), address, readable(destructor), readable(obj),
                                  handler, tl)
                     for function, address, destructor, obj, handler, tl in found]
    described = []
    for where, place, address, name, what in other_uses:
        if where == "code":
            described.append(f"{image_name}: {readable(place)} uses {name} at {address:#x} otherwise than by a "
                             f"direct call: {what}")
        else:
            described.append(f"{image_name}: the data at {address:#x} ({readable(place) or 'no symbol'}) holds the "
                             f"address of {name}: {what}")
    return Image(registrations, described, _fini_functions(path, symbols))
