"""tools/gen-oui on small lists: what it refuses, and that a refused list leaves no table.

    gen_oui_test.py SOURCE_DIR

Its answers for lists it accepts are checked by vendor_test, on a table it generated.
"""
import os
import subprocess
import sys
import tempfile
import unittest

SOURCE = None  # from the command line


def generate(data):
    """Exit status, standard error and the generated text (None if none was written)."""
    with tempfile.TemporaryDirectory() as tmp:
        listing, output = os.path.join(tmp, "list.txt"), os.path.join(tmp, "table.cpp")
        with open(listing, "wb") as f:
            f.write(data)
        run = subprocess.run([sys.executable, os.path.join(SOURCE, "tools", "gen-oui"), listing,
                              output, "k_table"], capture_output=True, text=True)
        text = open(output).read() if os.path.exists(output) else None
        return run.returncode, run.stderr, text


class GenOui(unittest.TestCase):
    def test_refuses_a_key_a_lookup_could_find_that_is_no_number(self):
        for key in [b"00-00-", b"GHIJKL", b"0000 A", b"00\x01000", b"00000G"]:
            with self.subTest(key=key):
                status, err, text = generate(b"000001\tFine\r\n" + key + b"\tOdd\r\n")
                self.assertNotEqual(status, 0)
                self.assertIn("list.txt:2: key", err)
                self.assertIn("is not six hexadecimal digits", err)
                self.assertIsNone(text)

    def test_leaves_out_keys_no_lookup_finds(self):
        # Lookups upper-case their text and drop its colons; a non-ASCII character is never part
        # of a key; a key whose last line has no name is not found either.
        data = (b"00000a\tLower\r\n0:0001\tColon\r\n00\xc3\xa901\tAccent\r\n"
                b"00-00-\tOdd\r\n00-00-\t\r\n000001\tKept\r\n")
        status, err, text = generate(data)
        self.assertEqual(status, 0, err)
        # One key, 000001, and its four bytes of name.
        self.assertIn("{low, 1}", text)
        self.assertIn("{names, 4}", text)
        self.assertIn("75, 101, 112, 116,", text)

    def test_names_up_to_255_bytes(self):
        status, err, text = generate(b"000001\t" + b"n" * 255 + b"\r\n")
        self.assertEqual(status, 0, err)
        status, err, text = generate(b"000001\tFine\r\n000002\t" + b"n" * 256 + b"\r\n")
        self.assertNotEqual(status, 0)
        self.assertIn("list.txt:2: name longer than 255 bytes", err)
        self.assertIsNone(text)


if __name__ == "__main__":
    SOURCE = sys.argv.pop(1)
    unittest.main(verbosity=2)
