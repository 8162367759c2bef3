"""Reads tavelin.idl into a checked model and computes each callable's checksum.

A fault in the file raises IdlError, whose text is "{file}:{line}: {reason}".
"""

import re
from dataclasses import dataclass, field
from typing import Optional

PRIMITIVES = {
    "bool": "int8_t",
    "i8": "int8_t",
    "u8": "uint8_t",
    "i16": "int16_t",
    "u16": "uint16_t",
    "i32": "int32_t",
    "u32": "uint32_t",
    "i64": "int64_t",
    "u64": "uint64_t",
}
BUILTINS = set(PRIMITIVES) | {"string", "bytes", "timestamp"}
INTEGERS = set(PRIMITIVES) - {"bool"}

IDENT = r"[A-Za-z][A-Za-z0-9_]*"
SNAKE = re.compile(r"^[a-z][a-z0-9_]*$")
PASCAL = re.compile(r"^[A-Z][A-Za-z0-9]*$")


class IdlError(Exception):
    pass


@dataclass
class Type:
    kind: str  # builtin, named, optional, sequence
    name: str = ""
    inner: Optional["Type"] = None
    decl: object = None  # the Record, Enum or Interface a named type refers to

    def text(self):
        if self.kind == "optional":
            return self.inner.text() + "?"
        if self.kind == "sequence":
            return "[" + self.inner.text() + "]"
        return self.name


@dataclass
class Field:
    name: str
    type: Type
    default: Optional[str] = None


@dataclass
class Record:
    name: str
    fields: list
    line: int


@dataclass
class Variant:
    name: str
    fields: list


@dataclass
class Enum:
    name: str
    variants: list
    is_error: bool
    line: int

    @property
    def is_plain(self):
        return not self.is_error and all(not v.fields for v in self.variants)


@dataclass
class Callable:
    kind: str  # constructor, method, func
    owner: Optional["Interface"]
    name: str
    args: list
    result: Optional[Type]
    throws: Optional[Type]
    pending: bool
    line: int

    @property
    def owner_lower(self):
        return self.owner.name.lower() if self.owner else ""

    @property
    def export(self):
        if self.kind == "func":
            return "tavelin_ffi_fn_func_" + self.name
        return "tavelin_ffi_fn_%s_%s_%s" % (self.kind, self.owner_lower, self.name)

    @property
    def checksum_export(self):
        if self.kind == "func":
            return "tavelin_ffi_checksum_func_" + self.name
        return "tavelin_ffi_checksum_%s_%s_%s" % (self.kind, self.owner_lower, self.name)


@dataclass
class Interface:
    name: str
    is_callback: bool
    line: int
    members: list = field(default_factory=list)


@dataclass
class Model:
    contract: int
    records: list
    enums: list
    interfaces: list
    callables: list  # every constructor, method and function in file order
    types: dict  # name -> declaration, in file order

    @property
    def objects(self):
        return [i for i in self.interfaces if not i.is_callback]

    @property
    def callbacks(self):
        return [i for i in self.interfaces if i.is_callback]

    @property
    def funcs(self):
        return [c for c in self.callables if c.kind == "func"]


def _split_top(text):
    """Splits on commas that are not inside parentheses or brackets."""
    parts, depth, start = [], 0, 0
    for i, ch in enumerate(text):
        if ch in "([":
            depth += 1
        elif ch in ")]":
            depth -= 1
            if depth < 0:
                raise ValueError("unbalanced ')' or ']'")
        elif ch == "," and depth == 0:
            parts.append(text[start:i])
            start = i + 1
    if depth != 0:
        raise ValueError("unbalanced '(' or '['")
    parts.append(text[start:])
    return [p.strip() for p in parts]


class _Parser:
    def __init__(self, text, filename):
        self.text = text
        self.filename = filename
        self.contract = None
        self.types = {}
        self.records, self.enums, self.interfaces, self.callables = [], [], [], []
        self.line = 0

    def fail(self, reason, line=None):
        raise IdlError("%s:%d: %s" % (self.filename, line if line is not None else self.line, reason))

    def parse_type(self, text):
        text = text.strip()
        if not text:
            self.fail("a type is missing")
        if text.endswith("?"):
            inner = self.parse_type(text[:-1])
            if inner.kind == "optional":
                self.fail("an optional value cannot be optional again: " + text)
            return Type("optional", inner=inner)
        if text.startswith("[") and text.endswith("]"):
            return Type("sequence", inner=self.parse_type(text[1:-1]))
        if not re.fullmatch(IDENT, text):
            self.fail("not a type: " + text)
        return Type("builtin" if text in BUILTINS else "named", name=text)

    def parse_fields(self, text, what, allow_default):
        fields = []
        if not text.strip():
            return fields
        try:
            parts = _split_top(text)
        except ValueError as e:
            self.fail(str(e))
        for part in parts:
            default = None
            if "=" in part:
                if not allow_default:
                    self.fail("a default value is allowed only on a record field")
                part, default = (p.strip() for p in part.split("=", 1))
            m = re.fullmatch(r"(%s)\s+(.+)" % IDENT, part)
            if not m:
                self.fail("expected '<name> <type>' in %s, found '%s'" % (what, part))
            name = m.group(1)
            if not SNAKE.match(name):
                self.fail("field and argument names are snake_case: " + name)
            if any(f.name == name for f in fields):
                self.fail("%s names '%s' twice" % (what, name))
            fields.append(Field(name, self.parse_type(m.group(2)), default))
        return fields

    def declare(self, name, decl):
        if not PASCAL.match(name):
            self.fail("type names are PascalCase: " + name)
        if name in self.types or name in BUILTINS:
            self.fail("type %s is declared twice" % name)
        self.types[name] = decl

    def parse_callable(self, kind, rest, owner):
        m = re.fullmatch(r"(%s)\s*\((.*?)\)\s*(.*)" % IDENT, rest)
        if not m:
            self.fail("expected '%s name(arguments) ...'" % kind)
        name, args_text, tail = m.groups()
        if not SNAKE.match(name):
            self.fail("callable names are snake_case: " + name)
        args = self.parse_fields(args_text, "the arguments of " + name, False)
        result = throws = None
        pending = False
        tokens = tail.split()
        i = 0
        if i < len(tokens) and tokens[i] == "->":
            if kind == "constructor":
                self.fail("a constructor returns its object; it takes no '->'")
            if i + 1 >= len(tokens):
                self.fail("'->' needs a type")
            result = self.parse_type(tokens[i + 1])
            i += 2
        if i < len(tokens) and tokens[i] == "throws":
            if i + 1 >= len(tokens):
                self.fail("'throws' needs an error type")
            throws = self.parse_type(tokens[i + 1])
            i += 2
        if i < len(tokens) and tokens[i] == "pending":
            pending = True
            i += 1
        if i != len(tokens):
            self.fail("unexpected '%s' after the arguments of %s" % (" ".join(tokens[i:]), name))
        if kind == "constructor":
            result = Type("named", name=owner.name)
        c = Callable(kind, owner, name, args, result, throws, pending, self.line)
        if owner is not None:
            if any(m.name == name for m in owner.members):
                self.fail("%s declares %s twice" % (owner.name, name))
            owner.members.append(c)
        elif any(f.kind == "func" and f.name == name for f in self.callables):
            self.fail("function %s is declared twice" % name)
        self.callables.append(c)

    def run(self):
        owner = None
        for self.line, raw in enumerate(self.text.split("\n"), start=1):
            text = raw.split("#", 1)[0].rstrip()
            if not text.strip():
                continue
            indented = text[0] in " \t"
            text = text.strip()
            word, _, rest = text.partition(" ")
            rest = rest.strip()
            if indented:
                if owner is None:
                    self.fail("an indented member needs an object or callback above it")
                if word == "constructor" and owner.is_callback:
                    self.fail("a callback interface has no constructors")
                if word not in ("constructor", "method"):
                    self.fail("expected 'constructor' or 'method', found '%s'" % word)
                self.parse_callable(word, rest, owner)
                continue
            owner = None
            if self.contract is None and word != "contract":
                self.fail("the file must begin with 'contract <version>'")
            if word == "contract":
                if self.contract is not None:
                    self.fail("the contract version is given twice")
                if not re.fullmatch(r"[0-9]+", rest) or int(rest) >= 2 ** 32:
                    self.fail("the contract version is an unsigned 32-bit number")
                self.contract = int(rest)
            elif word in ("record", "enum", "error"):
                name, colon, body = rest.partition(":")
                name = name.strip()
                if not colon:
                    self.fail("expected '%s Name: ...'" % word)
                if word == "record":
                    decl = Record(name, self.parse_fields(body, "record " + name, True), self.line)
                    if not decl.fields:
                        self.fail("record %s has no fields" % name)
                    self.declare(name, decl)
                    self.records.append(decl)
                else:
                    decl = Enum(name, self.parse_variants(name, body), word == "error", self.line)
                    self.declare(name, decl)
                    self.enums.append(decl)
            elif word in ("object", "callback"):
                if not re.fullmatch(IDENT, rest):
                    self.fail("expected '%s Name'" % word)
                owner = Interface(rest, word == "callback", self.line)
                self.declare(rest, owner)
                self.interfaces.append(owner)
            elif word == "func":
                self.parse_callable("func", rest, None)
            else:
                self.fail("unknown declaration '%s'" % word)
        if self.contract is None:
            self.line = 1
            self.fail("the file must begin with 'contract <version>'")
        return self.check()

    def parse_variants(self, name, body):
        variants = []
        try:
            parts = _split_top(body)
        except ValueError as e:
            self.fail(str(e))
        for part in parts:
            m = re.fullmatch(r"(%s)\s*(?:\((.*)\))?" % IDENT, part)
            if not m:
                self.fail("expected 'Variant' or 'Variant(field type, ...)' in %s, found '%s'" % (name, part))
            vname = m.group(1)
            if not PASCAL.match(vname):
                self.fail("variant names are PascalCase: " + vname)
            if any(v.name == vname for v in variants):
                self.fail("%s names variant %s twice" % (name, vname))
            if m.group(2) is not None and not m.group(2).strip():
                self.fail("variant %s has empty parentheses" % vname)
            variants.append(Variant(vname, self.parse_fields(m.group(2) or "", "variant " + vname, False)))
        return variants

    def resolve(self, t, line, where, value_only):
        if t.kind in ("optional", "sequence"):
            self.resolve(t.inner, line, where, True)
            return
        if t.kind == "builtin":
            return
        decl = self.types.get(t.name)
        if decl is None:
            self.fail("unknown type %s in %s" % (t.name, where), line)
        if isinstance(decl, Enum) and decl.is_error:
            self.fail("error %s can only be thrown, not carried (in %s)" % (t.name, where), line)
        if isinstance(decl, Interface) and value_only:
            self.fail("%s %s cannot be carried inside a value (in %s)"
                      % ("callback" if decl.is_callback else "object", t.name, where), line)
        t.decl = decl

    def check(self):
        for r in self.records:
            for f in r.fields:
                self.resolve(f.type, r.line, "record " + r.name, True)
                if f.default is not None:
                    ok = (f.type.kind == "builtin" and f.type.name in INTEGERS and re.fullmatch(r"[0-9]+", f.default)) \
                        or (f.type.kind == "optional" and f.default == "none")
                    if not ok:
                        self.fail("field %s: a default is an integer for an integer field or none for an optional"
                                  % f.name, r.line)
        for e in self.enums:
            if not e.variants:
                self.fail("enumeration %s has no variants" % e.name, e.line)
            for v in e.variants:
                for f in v.fields:
                    self.resolve(f.type, e.line, "%s.%s" % (e.name, v.name), True)
        for c in self.callables:
            where = c.name
            for a in c.args:
                self.resolve(a.type, c.line, where, c.owner is not None and c.owner.is_callback)
            if c.result is not None:
                self.resolve(c.result, c.line, where, c.owner is not None and c.owner.is_callback)
            if c.throws is not None:
                if c.throws.kind != "named" or not isinstance(self.types.get(c.throws.name), Enum) \
                        or not self.types[c.throws.name].is_error:
                    self.fail("%s throws %s, which is not an error" % (c.name, c.throws.text()), c.line)
                c.throws.decl = self.types[c.throws.name]
            if c.owner is not None and c.owner.is_callback:
                if c.pending:
                    self.fail("a callback method is never pending: the core only forwards it", c.line)
                if c.throws is not None:
                    other = [v for v in c.throws.decl.variants if v.name == "Other"]
                    if not other or [(f.name, f.type.text()) for f in other[0].fields] != [("message", "string")]:
                        self.fail("error %s of a callback method needs a variant Other(message string)"
                                  % c.throws.name, c.line)
        for name, decl in self.types.items():
            if isinstance(decl, (Record, Enum)):
                self.check_cycle(decl, [])
        return Model(self.contract, self.records, self.enums, self.interfaces, self.callables, self.types)

    def check_cycle(self, decl, path):
        if decl in path:
            self.fail("type %s contains itself" % decl.name, decl.line)
        for held in held_values(decl):
            self.check_cycle(held, path + [decl])


def base_type(t):
    """The element type under any optional and sequence layers."""
    while t.kind in ("optional", "sequence"):
        t = t.inner
    return t


def held_values(decl):
    """The records and enumerations a record's or an enumeration's fields hold."""
    fields = decl.fields if isinstance(decl, Record) else [f for v in decl.variants for f in v.fields]
    types = [base_type(f.type) for f in fields]
    return [t.decl for t in types if t.kind == "named" and isinstance(t.decl, (Record, Enum))]


def ordered_values(model):
    """Records and enumerations, each after every type it holds."""
    done, out = set(), []

    def visit(decl):
        if decl.name in done:
            return
        done.add(decl.name)
        for held in held_values(decl):
            visit(held)
        out.append(decl)

    for decl in model.types.values():
        if isinstance(decl, (Record, Enum)):
            visit(decl)
    return out


def parse(text, filename="tavelin.idl"):
    return _Parser(text, filename).run()


def canonical_type(t):
    """The type written out in full: a named value type with all its fields."""
    if t is None:
        return "void"
    if t.kind == "optional":
        return canonical_type(t.inner) + "?"
    if t.kind == "sequence":
        return "[" + canonical_type(t.inner) + "]"
    if t.kind == "builtin":
        return t.name
    d = t.decl
    if isinstance(d, Record):
        return "record %s{%s}" % (d.name, ",".join("%s:%s" % (f.name, canonical_type(f.type)) for f in d.fields))
    if isinstance(d, Enum):
        return "%s %s{%s}" % ("error" if d.is_error else "enum", d.name, ",".join(
            v.name + ("(%s)" % ",".join("%s:%s" % (f.name, canonical_type(f.type)) for f in v.fields)
                      if v.fields else "") for v in d.variants))
    return "%s %s" % ("callback" if d.is_callback else "object", d.name)


def canonical_text(c):
    """The text a callable's checksum covers; whether it is pending is left out."""
    return "%s;%s;%s;(%s);%s;%s" % (
        c.kind, c.owner.name if c.owner else "", c.name,
        ",".join("%s:%s" % (a.name, canonical_type(a.type)) for a in c.args),
        canonical_type(c.result), canonical_type(c.throws) if c.throws else "none")


def checksum(c):
    """FNV-1a over the canonical text, folded to 16 bits."""
    h = 0x811C9DC5
    for b in canonical_text(c).encode("utf-8"):
        h = ((h ^ b) * 0x01000193) & 0xFFFFFFFF
    return (h >> 16) ^ (h & 0xFFFF)
