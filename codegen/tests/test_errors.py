"""The generator refuses every description it cannot turn into correct code,
with the file and line of the declaration at fault.

Each case is a small description (its lines numbered from 1) and the error it
must give. A root interface is appended after the snippet unless the case
brings its own, so that only the fault under test is wrong.
"""

import os
import subprocess
import sys
import tempfile
import textwrap
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.dirname(HERE))

from korvelgen import model  # noqa: E402

GENERATOR = os.path.join(os.path.dirname(HERE), "korvelgen.py")

ROOT = """
interface IRoot owner server release 1 root {
  void ping() = 2;
}
"""

# (what, description, line, message). A description that declares an
# interface with release 1 brings its own root.
CASES = [
    # ---- names declared twice
    ("a method twice in one interface", """
        interface IPrinter owner server release 1 root {
          void openSet() = 2;
          void close() = 3;
          void openSet(bool flag) = 4;
        }
        """, 4, "method openSet is declared twice in interface IPrinter (first at line 2)"),
    ("a parameter twice in one method", """
        interface IRoot owner server release 1 root {
          void move(int x,
                    int x) = 2;
        }
        """, 3, "parameter x is declared twice in IRoot.move (first at line 2)"),
    ("a field twice in one record", """
        record Pair {
          int X = "x";
          int Y = "y";
          bool X = "x2";
        }
        """, 4, "field X is declared twice in record Pair (first at line 2)"),
    ("a text name twice in one record", """
        record Pair {
          int X = "x";
          int Y = "x";
        }
        """, 3, 'text name "x" of Pair.Y is already that of Pair.X (line 2)'),
    ("a record twice", """
        record Pair { int X = "x"; }
        record Pair { int Y = "y"; }
        """, 2, "record Pair is declared twice (first at line 1)"),
    ("a record with an enumeration's name", """
        enum Fold { FOLD_NONE; }
        record Fold { int X = "x"; }
        """, 2, "record Fold is declared twice (first at line 1)"),
    ("an interface twice", """
        interface IRoot owner server release 1 root { void ping() = 2; }
        interface IRoot owner client release 3 { void pong() = 4; }
        """, 2, "interface IRoot is declared twice (first at line 1)"),
    ("a record with a built-in type's name", """
        record int { int X = "x"; }
        """, 1, "record int has the name of a built-in type"),
    ("a value twice in one enumeration", """
        enum Fold {
          FOLD_NONE;
          FOLD_HALF;
          FOLD_NONE;
        }
        """, 4, "value FOLD_NONE is declared twice in enum Fold (first at line 2)"),
    ("a value of two enumerations", """
        enum A { A_B_C; }
        enum A_B {
          A_B_C;
        }
        """, 3, "value A_B_C of enum A_B is already a value of enum A (line 1)"),
    ("a method id twice", """
        interface IRoot owner server release 1 root {
          void ping() = 2;
          void pong() = 2;
        }
        """, 3, "the method id of IRoot.pong is 2, already the method id of IRoot.ping (line 2)"),
    ("a release id that is another interface's method id", """
        interface IRoot owner server release 1 root {
          void ping() = 2;
        }
        interface IOther owner client release 2 {
          void pong() = 3;
        }
        """, 4, "the release id of IOther is 2, already the method id of IRoot.ping (line 2)"),

    # ---- C++ names the generated code derives
    ("a record and an interface that make one marshaller", """
        record Set { int X = "x"; }
        interface IRoot owner server release 1 root { void ping() = 2; }
        interface ISet owner server release 3 { void close() = 4; }
        """, 3, "interface ISet makes the C++ name SetMarshaller, which record Set (line 1) makes too"),
    ("methods whose names differ only in the first letter", """
        interface IRoot owner server release 1 root {
          void ping() = 2;
          void Ping() = 3;
        }
        """, 3, "method IRoot.Ping makes the C++ name kRootPing, which method IRoot.ping (line 2) makes too"),
    ("two fields that make one accessor", """
        record R {
          optional int Foo = "foo";
          int OrDefaultFoo = "or_default_foo";
        }
        """, 3, "field OrDefaultFoo of record R makes the name getOrDefaultFoo, which field Foo (line 2) makes too"),
    ("two fields that make one constructor parameter", """
        record R {
          int Foo = "foo";
          int foo = "foo2";
        }
        """, 3, "field foo of record R makes the name foo, which field Foo (line 2) makes too"),
    ("a field whose parameter is a name every record uses", """
        record R {
          int Impl = "impl";
        }
        """, 2, "field Impl of record R makes the name impl, which every record has"),
    ("a field whose parameter is a keyword", """
        record R {
          int Default = "default";
        }
        """, 2, "field Default of record R makes the constructor parameter default, a C++ keyword"),
    ("a method named by a keyword", """
        interface IRoot owner server release 1 root {
          void delete() = 2;
        }
        """, 2, "method IRoot.delete: delete is a C++ keyword"),

    # ---- records that contain themselves
    ("a record that holds itself", """
        record Node {
          int Value = "value";
          Node Next = "next";
        }
        """, 3, "record Node contains itself: Node.Next -> Node"),
    ("a record that holds itself as an optional field", """
        record Node {
          optional Node Next = "next";
        }
        """, 2, "record Node contains itself: Node.Next -> Node"),
    ("a record that holds a list of itself", """
        list Nodes of Node;
        record Node {
          Nodes Children = "children";
        }
        """, 3, "record Node contains itself: Node.Children -> Node"),
    ("two records that hold each other", """
        record Top {
          int X = "x";
          Middle Inner = "inner";
        }
        record Middle {
          optional Top Back = "back";
        }
        """, 3, "record Top contains itself: Top.Inner -> Middle.Back -> Top"),
    ("a cycle reached from a record outside it", """
        record Outer { Ring R = "r"; }
        record Ring { Link L = "l"; }
        record Link {
          Ring Back = "back";
        }
        """, 2, "record Ring contains itself: Ring.L -> Link.Back -> Ring"),

    # ---- what there is nothing to generate for
    ("an enumeration without values", """
        enum Empty {
        }
        """, 1, "enum Empty has no values"),
    ("a record without fields", """
        record Empty {}
        """, 1, "record Empty has no fields"),
    ("an interface without methods", """
        interface IRoot owner server release 1 root {}
        """, 1, "interface IRoot has no methods"),
    ("no root interface", """
        interface IRoot owner server release 1 { void ping() = 2; }
        """, 1, "no interface is the root"),
    ("two root interfaces", """
        interface IRoot owner server release 1 root { void ping() = 2; }
        interface IOther owner server release 3 root { void pong() = 4; }
        """, 2, "interface IOther is a second root (the first is IRoot at line 1)"),
    ("a method that takes a sibling component's type", """
        external record gearhand::PrintMode;
        interface IRoot owner server release 1 root {
          void print(gearhand::PrintMode mode) = 2;
        }
        """, 3, "parameter mode of IRoot.print: a method cannot take a sibling component's type"),
    ("a sibling component the generated code does not know", """
        external record paperweight::Stone;
        """, 1, "external record paperweight::Stone: the generated code knows the components"),
    ("an unknown field type", """
        record R {
          Missing M = "m";
        }
        """, 2, "unknown type Missing"),
    ("a list of something that is not a record", """
        enum Fold { FOLD_NONE; }
        list Folds of Fold;
        """, 2, "list Folds of unknown record Fold"),
    ("an interface as a field", """
        interface IRoot owner server release 1 root { void ping() = 2; }
        record R {
          IRoot Root = "root";
        }
        """, 3, "unknown type IRoot"),
    ("a result that is not an interface", """
        record R { int X = "x"; }
        interface IRoot owner server release 1 root {
          R make() = 2;
        }
        """, 3, "IRoot.make returns unknown R"),
    ("a method id that its place does not give", """
        interface IRoot owner server release 1 root {
          void ping() = 2;
          void pong() = 5;
        }
        """, 3, "IRoot.pong has id 5, but its place makes it 3"),
    ("a value without its enumeration's prefix", """
        enum Fold {
          FOLD_NONE;
          HALF;
        }
        """, 3, "value HALF of Fold must start with FOLD_"),

    ("a description that ends inside a record", """
        interface IRoot owner server release 1 root { void ping() = 2; }
        record R {
          int X = "x";
        """, 3, "the description ends where name should follow"),

    # ---- doc comments that would be lost
    ("a doc comment detached by a blank line", """
        /// Lost.

        record R { int X = "x"; }
        """, 1, "this /// comment is not on the line right before a declaration"),
    ("a doc comment detached by a line comment", """
        record R {
          /// Lost.
          // a note
          int X = "x";
        }
        """, 2, "this /// comment is not on the line right before a declaration"),
    ("two doc blocks with a blank line between", """
        /// Lost.

        /// Kept.
        record R { int X = "x"; }
        """, 1, "this /// comment is not on the line right before a declaration"),
    ("a doc comment before a closing brace", """
        enum Fold {
          FOLD_NONE;
          /// Lost.
        }
        """, 3, "this /// comment documents nothing: it stands before '}'"),
    ("a doc comment inside a declaration's head", """
        record R
        /// Lost.
        { int X = "x"; }
        """, 2, "this /// comment documents nothing: it stands before '{'"),
    ("a doc comment at the end of the file", """
        record R { int X = "x"; }
        /// Lost.
        """, 2, "this /// comment is not on the line right before a declaration"),
    ("a doc comment after code on its line", """
        enum Fold {
          FOLD_NONE;  /// Lost.
        }
        """, 2, "a /// comment stands on a line of its own"),
    ("a doc comment on a sibling component's type", """
        /// Lost.
        external record gearhand::PrintMode;
        """, 2, "a sibling component's type is documented by that component"),
    ("a doc line that would continue onto the next C++ line", """
        record R {
          /// Where files go: C:\\
          int X = "x";
        }
        """, 2, "a /// line must not end with a backslash"),
    ("a parameter described with @param", """
        interface IRoot owner server release 1 root {
          /// Moves.
          /// @param x where to
          void move(int x) = 2;
        }
        """, 3, "describe a parameter with a /// comment on the line before it"),
]


def description(snippet):
    text = textwrap.dedent(snippet).lstrip("\n")
    return text if "release 1" in text else text + ROOT


class DescriptionErrors(unittest.TestCase):
    def test_each_fault_is_refused_with_its_line(self):
        for what, snippet, line, message in CASES:
            with self.subTest(what):
                with self.assertRaises(model.DescriptionError) as caught:
                    model.parse(description(snippet), "case.idl")
                self.assertIn(f"case.idl:{line}: {message}", str(caught.exception))


class GeneratorExit(unittest.TestCase):
    """The build runs korvelgen.py; a refused description must fail it."""

    def test_a_refused_description_exits_non_zero_and_writes_nothing(self):
        broken = description(CASES[0][1])
        for args in (["--out"], ["--list"]):
            with self.subTest(args[0]):
                with tempfile.TemporaryDirectory() as folder:
                    path = os.path.join(folder, "broken.idl")
                    with open(path, "w", encoding="utf-8") as f:
                        f.write(broken)
                    out = os.path.join(folder, "out")
                    command = [sys.executable, GENERATOR, "--idl", path] + (
                        ["--out", out] if args == ["--out"] else ["--list"])
                    result = subprocess.run(command, capture_output=True, text=True)
                    self.assertNotEqual(result.returncode, 0)
                    self.assertIn("broken.idl:4: method openSet is declared twice in interface IPrinter "
                                  "(first at line 2)", result.stderr)
                    self.assertNotIn("Traceback", result.stderr)
                    self.assertFalse(os.path.exists(out))


if __name__ == "__main__":
    unittest.main()
