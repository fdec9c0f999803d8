"""Where the description's /// comments land: in the model and in the generated headers.

The rule: a block of /// lines documents the declaration that starts on the
line right after it (an enumeration, value, integer list, record list,
record, field, interface, method or parameter). A blank line or a //
comment in between detaches the block, which is an error (see
test_errors.py); //// and longer runs of slashes are plain comments.
"""

import os
import runpy
import sys
import textwrap
import types
import unittest

CODEGEN = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, CODEGEN)

from korvelgen import model  # noqa: E402
from korvelgen.emit_interfaces import INTERFACES_H  # noqa: E402
from korvelgen.emit_types import ENUMS_H, RECORDS_H  # noqa: E402


def _program():
    """korvelgen.py, the generator program (the package has its name)."""
    program = runpy.run_path(os.path.join(CODEGEN, "korvelgen.py"), run_name="korvelgen_program")
    return types.SimpleNamespace(**program)


generator = _program()

DESCRIPTION = textwrap.dedent("""
    /// Folds.
    enum Fold {
      FOLD_NONE;
      /// In half.
      FOLD_HALF;
    }

    intlist First;
    /// The second list,
    ///
    /// in two paragraphs.
    intlist Second;
    /// The third list.
    intlist Third;

    //// a separator, not a doc comment
    list Pairs of Pair;

    /// A pair.
    record Pair {
      int X = "x";  // a line comment after code is fine
      /// The second number.
      optional int Y = "y";
    }

    /// The root.
    interface IRoot owner server release 1 root {
      void ping() = 2;
      /// Moves.
      void move(
          /// How far.
          int distance, bool fast,
          /// Where to.
          Pair target) = 3;
    }
    """).lstrip("\n")


class DocComments(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.d = model.parse(DESCRIPTION, "docs.idl")

    def test_each_comment_lands_on_the_declaration_right_after_it(self):
        d = self.d
        fold, = d.enums
        pair, = d.records
        root, = d.interfaces
        ping, move = root.methods
        cases = [
            ("enum", fold.doc, "Folds."),
            ("undocumented value", fold.values[0].doc, ""),
            ("value", fold.values[1].doc, "In half."),
            ("intlist before a documented one", d.intlists[0].doc, ""),
            ("intlist", d.intlists[1].doc, "The second list,\n\nin two paragraphs."),
            ("next intlist", d.intlists[2].doc, "The third list."),
            ("list after a //// line", d.lists[0].doc, ""),
            ("record", pair.doc, "A pair."),
            ("undocumented field", pair.fields[0].doc, ""),
            ("field", pair.fields[1].doc, "The second number."),
            ("interface", root.doc, "The root."),
            ("undocumented method", ping.doc, ""),
            ("method", move.doc, "Moves."),
            ("parameter", move.params[0].doc, "How far."),
            ("undocumented parameter on the same line", move.params[1].doc, ""),
            ("last parameter", move.params[2].doc, "Where to."),
        ]
        for what, actual, expected in cases:
            with self.subTest(what):
                self.assertEqual(actual, expected)

    def test_lines_are_kept(self):
        # Declarations remember where they are, for the errors of later checks.
        self.assertEqual(self.d.intlists[1].line, 12)
        self.assertEqual(self.d.interfaces[0].methods[1].params[2].line, 34)


def declaration_after(text, comment):
    """The first line after the comment line `comment` that is not a /// line."""
    lines = text.split("\n")
    k = lines.index(comment)
    return next(line for line in lines[k + 1:] if not line.lstrip().startswith("///"))


class Headers(unittest.TestCase):
    """The comments reach the generated public headers, on the declarations they describe."""

    @classmethod
    def setUpClass(cls):
        cls.out = generator.generate(model.parse(DESCRIPTION, "docs.idl"))

    def test_each_comment_stands_before_its_declaration(self):
        cases = [
            (ENUMS_H, "/// Folds.", "enum Fold : int {"),
            (ENUMS_H, "  /// In half.", "  FOLD_HALF = 1,"),
            (RECORDS_H, "/// The second list,", "class Second : public std::vector<int> {"),
            (RECORDS_H, "/// in two paragraphs.", "class Second : public std::vector<int> {"),
            (RECORDS_H, "/// The third list.", "class Third : public std::vector<int> {"),
            (RECORDS_H, "/// A pair.", "class KORVEL_EXPORT Pair {"),
            (RECORDS_H, "  /// The second number.", "  int getY() const;"),
            (INTERFACES_H, "/// The root.", "class KORVEL_EXPORT IRoot {"),
            (INTERFACES_H, "  /// Moves.", "  virtual void move(int distance, bool fast, const Pair& target) = 0;"),
            (INTERFACES_H, "  /// @param distance How far.", "  virtual void move(int distance, bool fast, const Pair& target) = 0;"),
            (INTERFACES_H, "  /// @param target Where to.", "  virtual void move(int distance, bool fast, const Pair& target) = 0;"),
        ]
        for header, comment, declaration in cases:
            with self.subTest(comment):
                self.assertEqual(declaration_after(self.out[header], comment), declaration)

    def test_an_undocumented_parameter_gets_no_param_line(self):
        self.assertNotIn("@param fast", self.out[INTERFACES_H])

    def test_every_public_header_describes_itself(self):
        for path, text in self.out.items():
            if path.startswith("include/"):
                with self.subTest(path):
                    self.assertEqual(text.split("\n")[1], "/// @file")

    def test_comments_change_nothing_but_comments(self):
        # The same description without its /// lines gives the same files,
        # once the comment lines are taken out of both.
        bare = "\n".join(line for line in DESCRIPTION.split("\n") if not line.lstrip().startswith("///"))
        plain = generator.generate(model.parse(bare, "bare.idl"))

        def code(text):
            return [line for line in text.split("\n") if not line.lstrip().startswith("///")]

        self.assertEqual(sorted(plain), sorted(self.out))
        for path in self.out:
            with self.subTest(path):
                self.assertEqual(code(self.out[path]), code(plain[path]))


class TheDescription(unittest.TestCase):
    """idl/korvel.idl documents every declaration that the public headers
    show (values and parameters where a name alone says too little)."""

    def test_every_type_field_interface_and_method_is_documented(self):
        d = model.load(os.path.join(os.path.dirname(CODEGEN), "idl", "korvel.idl"))
        missing = [e.name for e in d.enums if not e.doc]
        missing += [l.name for l in d.intlists + d.lists if not l.doc]
        missing += [r.name for r in d.records if not r.doc]
        missing += [f"{r.name}.{f.name}" for r in d.records for f in r.fields if not f.doc]
        missing += [i.name for i in d.interfaces if not i.doc]
        missing += [f"{i.name}.{m.name}" for i in d.interfaces for m in i.methods if not m.doc]
        self.assertEqual(missing, [])


if __name__ == "__main__":
    unittest.main()
