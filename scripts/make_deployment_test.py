#!/usr/bin/python3
"""Tests of scripts/make-deployment.py: what it writes, and that no value it
can draw is taken for an option where a command line carries it."""
import importlib.util
import json
import os
import pathlib
import stat
import string
import subprocess
import sys
import tempfile
import unittest
from unittest import mock

SCRIPT = pathlib.Path(__file__).with_name("make-deployment.py")
spec = importlib.util.spec_from_file_location("make_deployment", SCRIPT)
make_deployment = importlib.util.module_from_spec(spec)
spec.loader.exec_module(make_deployment)

RANDOM_KEYS = ("channelKey", "channelIv", "knockKey", "aesDefaultIv", "logArchivePassword")
LENGTHS = {"channelKey": 24, "channelIv": 16, "knockKey": 32, "aesDefaultIv": 16, "logArchivePassword": 20}
# What a command line may take as something other than a plain value.
OPTION_STARTS = "-+/@"


class EveryDraw(unittest.TestCase):
    def test_no_draw_begins_with_an_option_character(self):
        # Each character the alphabet holds is forced as every draw in turn,
        # so the property holds for every value the generator can make, not
        # only for those a random run happens to meet.
        for forced in make_deployment.ALPHABET:
            def choose(seq, forced=forced):
                return forced if forced in seq else seq[0]

            with self.subTest(forced=forced), mock.patch.object(make_deployment.secrets, "choice", choose):
                value = make_deployment.random_text(20)
                self.assertEqual(len(value), 20)
                self.assertIn(value[0], string.ascii_letters + string.digits)
                self.assertNotIn(value[0], OPTION_STARTS)
                # Past the first character the whole alphabet is still drawn from.
                self.assertEqual(value[1:], forced * 19)


class WrittenFile(unittest.TestCase):
    def test_writes_owner_only_json_with_fresh_values(self):
        with tempfile.TemporaryDirectory() as d:
            paths = [os.path.join(d, name, "deployment.json") for name in ("a", "b")]
            for path in paths:
                subprocess.run([sys.executable, str(SCRIPT), path, "--ca-bits", "1024"], check=True)
            first, second = (json.load(open(p, encoding="utf-8")) for p in paths)
            self.assertEqual(stat.S_IMODE(os.stat(paths[0]).st_mode), 0o600)
            for key in RANDOM_KEYS:
                with self.subTest(key=key):
                    self.assertEqual(len(first[key]), LENGTHS[key])
                    self.assertTrue(set(first[key]) <= set(make_deployment.ALPHABET))
                    self.assertNotIn(first[key][0], OPTION_STARTS)
                    self.assertNotEqual(first[key], second[key])
            # The authority: its certificate block, then its key block.
            self.assertTrue(first["caPem"].startswith("-----BEGIN CERTIFICATE-----"))
            self.assertEqual(first["caPem"].count("-----BEGIN "), 2)
            self.assertNotEqual(first["caPem"], second["caPem"])

    def test_if_missing_keeps_an_existing_file(self):
        with tempfile.TemporaryDirectory() as d:
            path = os.path.join(d, "deployment.json")
            pathlib.Path(path).write_text("{}\n", encoding="utf-8")
            subprocess.run([sys.executable, str(SCRIPT), path, "--if-missing"], check=True)
            self.assertEqual(pathlib.Path(path).read_text(encoding="utf-8"), "{}\n")


if __name__ == "__main__":
    unittest.main()
