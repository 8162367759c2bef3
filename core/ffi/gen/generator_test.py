"""Tests of the interface description's reader and generator."""

import os
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import emit_c  # noqa: E402
from idl import IdlError, canonical_text, checksum, parse  # noqa: E402
from tavelin_gen import outputs  # noqa: E402

IDL = os.path.join(HERE, "..", "tavelin.idl")


def real_text():
    with open(IDL, encoding="utf-8") as f:
        return f.read()


def one(text):
    return parse("contract 30\n" + text)


class RealDescriptionTest(unittest.TestCase):
    def setUp(self):
        self.model = parse(real_text())

    def test_it_holds_the_whole_interface(self):
        m = self.model
        self.assertEqual(m.contract, 30)
        self.assertEqual(len(m.callables), 108)
        self.assertEqual(len(emit_c.all_exports(m)), 239)
        groups = {}
        for c in m.callables:
            key = c.owner.name if c.kind == "method" else c.kind
            groups[key] = groups.get(key, 0) + 1
        self.assertEqual(groups, {"func": 15, "AgentHandle": 8, "TavelinCore": 3, "FfiAgentEvents": 8,
                                  "FfiBrowserDriver": 8, "AdblockService": 3, "RoutineService": 15,
                                  "TavelinStore": 36, "SyncService": 6, "constructor": 6})
        self.assertEqual([c.export for c in m.callables if c.pending and c.kind == "func"], [])

    def test_export_names_follow_the_naming_rules(self):
        names = {n for n, _, _ in emit_c.all_exports(self.model)}
        for name in ("tavelin_ffi_fn_clone_adblockservice", "tavelin_ffi_checksum_method_adblockservice_check_request",
                     "tavelin_ffi_fn_constructor_tavelinstore_in_memory", "tavelin_ffi_fn_free_ffiagentevents",
                     "tavelin_ffi_fn_init_callback_vtable_ffibrowserdriver", "ffi_tavelin_ffi_corebuffer_reserve",
                     "tavelin_ffi_checksum_func_ts_same_document"):
            self.assertIn(name, names)

    def test_the_same_input_gives_the_same_bytes(self):
        self.assertEqual(outputs(parse(real_text())), outputs(parse(real_text())))

    def test_the_canonical_text_writes_named_types_out_in_full(self):
        c = next(c for c in self.model.callables if c.name == "check_request")
        self.assertEqual(canonical_text(c),
                         "method;AdblockService;check_request;(url:string,source_url:string,resource_type:enum "
                         "FfiResourceType{Document,Subdocument,Stylesheet,Script,Image,Font,Object,Xhr,Ping,Media,"
                         "Websocket,Other});record FfiBlockDecision{blocked:bool,redirect:string?,filter:string?};none")


class ChecksumTest(unittest.TestCase):
    BASE = "record R: a u32\nobject O\n    method m(x R) -> string pending\n"

    def sum_of(self, text):
        return checksum(one(text).callables[0])

    def test_what_changes_the_checksum(self):
        base = self.sum_of(self.BASE)
        cases = {
            "argument renamed": self.BASE.replace("m(x R)", "m(y R)"),
            "nested field type": self.BASE.replace("a u32", "a u64"),
            "nested field renamed": self.BASE.replace("a u32", "b u32"),
            "result": self.BASE.replace("-> string", "-> bytes"),
            "method renamed": self.BASE.replace("method m(", "method n("),
            "declared error": "error E: Other(message string)\n" + self.BASE.replace("pending", "throws E pending"),
        }
        for what, text in cases.items():
            with self.subTest(what):
                self.assertNotEqual(self.sum_of(text), base)

    def test_pending_is_left_out(self):
        self.assertEqual(self.sum_of(self.BASE), self.sum_of(self.BASE.replace(" pending", "")))

    def test_checksums_fit_sixteen_bits(self):
        for c in parse(real_text()).callables:
            self.assertTrue(0 <= checksum(c) <= 0xFFFF)


class BadInputTest(unittest.TestCase):
    CASES = [
        ("record R: a u32\n", 1, "the file must begin with 'contract <version>'"),
        ("contract 30\ncontract 31\n", 2, "the contract version is given twice"),
        ("contract x\n", 1, "the contract version is an unsigned 32-bit number"),
        ("contract 30\nrecord R: a Missing\n", 2, "unknown type Missing in record R"),
        ("contract 30\nrecord R: a u32, a u64\n", 2, "record R names 'a' twice"),
        ("contract 30\nrecord R: a u32\nrecord R: b u32\n", 3, "type R is declared twice"),
        ("contract 30\nenum E: A, A\n", 2, "E names variant A twice"),
        ("contract 30\nwidget W\n", 2, "unknown declaration 'widget'"),
        ("contract 30\n    method m()\n", 2, "an indented member needs an object or callback above it"),
        ("contract 30\nobject O\n    method m() -> u32 throws u32\n", 3, "m throws u32, which is not an error"),
        ("contract 30\nfunc f(x u32?? )\n", 2, "an optional value cannot be optional again: u32??"),
        ("contract 30\nfunc f(x u32) -> string pending extra\n", 2,
         "unexpected 'extra' after the arguments of f"),
        ("contract 30\nrecord R: inner R?\n", 2, "type R contains itself"),
        ("contract 30\nerror E: A(message string)\nrecord R: e E\n", 3,
         "error E can only be thrown, not carried (in record R)"),
        ("contract 30\nobject O\nrecord R: o O\n", 3, "object O cannot be carried inside a value (in record R)"),
        ("contract 30\ncallback C\n    method m() pending\n", 3,
         "a callback method is never pending: the core only forwards it"),
        ("contract 30\ncallback C\n    constructor new()\n", 3, "a callback interface has no constructors"),
        ("contract 30\nrecord R: a string = 5\n", 2,
         "field a: a default is an integer for an integer field or none for an optional"),
        ("contract 30\nrecord R: CamelCase u32\n", 2, "field and argument names are snake_case: CamelCase"),
        ("contract 30\nenum E: A(x u32\n", 2, "unbalanced '(' or '['"),
    ]

    def test_each_fault_names_its_line(self):
        for text, line, reason in self.CASES:
            with self.subTest(reason):
                with self.assertRaises(IdlError) as raised:
                    parse(text)
                self.assertEqual(str(raised.exception), "tavelin.idl:%d: %s" % (line, reason))

    def test_the_generator_stops_and_writes_nothing(self):
        with tempfile.TemporaryDirectory() as tmp:
            idl = os.path.join(tmp, "tavelin.idl")
            with open(idl, "w") as f:
                f.write("contract 30\nrecord R: a Missing\n")
            out = os.path.join(tmp, "out")
            run = subprocess.run([sys.executable, "-B", os.path.join(HERE, "tavelin_gen.py"), idl, out],
                                 capture_output=True, text=True)
            self.assertEqual(run.returncode, 1)
            self.assertEqual(run.stderr, "tavelin.idl:2: unknown type Missing in record R\n")
            self.assertFalse(os.path.exists(out))


if __name__ == "__main__":
    unittest.main()
