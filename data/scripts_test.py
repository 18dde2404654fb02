"""The two commands' promises to the player's machine: play.sh installs no
sound server and starts none, and says so in one line where none answers;
setup.sh leaves no user unit enabled that its install enabled.

Run from the repository (scripts/ beside data/) on Debian's /usr/bin/python3.
"""

import os
import subprocess
import tempfile
import textwrap
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SETUP = os.path.join(ROOT, "scripts", "setup.sh")
PLAY = os.path.join(ROOT, "scripts", "play.sh")
# The packages whose install gives every user's session a sound server.
SOUND_SERVERS = {"pulseaudio", "pipewire", "pipewire-pulse", "wireplumber", "pipewire-audio",
                 "pipewire-media-session", "jackd2"}


def package_list(which):
    out = subprocess.run(["bash", SETUP, "--list", which], capture_output=True, text=True, check=True)
    return out.stdout.split()


class PlayList(unittest.TestCase):
    def test_nothing_it_pulls_in_is_a_sound_server(self):
        # Every package the play list can bring, through any alternative of
        # any dependency (recommends are never installed).
        closure = subprocess.run(
            ["apt-cache", "depends", "--recurse", "--no-recommends", "--no-suggests",
             "--no-conflicts", "--no-breaks", "--no-replaces", "--no-enhances"]
            + package_list("play"), capture_output=True, text=True, check=True).stdout
        names = {line.strip().lstrip("|").split(":", 1)[-1].strip().strip("<>")
                 for line in closure.splitlines()}
        self.assertEqual(names & SOUND_SERVERS, set())

    def test_the_test_list_holds_the_play_list(self):
        play, test = package_list("play"), package_list("test")
        self.assertEqual(test[:len(play)], play)
        self.assertTrue(SOUND_SERVERS & set(test), "the tests' own servers")


class PlayWithoutServer(unittest.TestCase):
    def test_one_line_and_status_1_before_installing_or_building(self):
        with tempfile.TemporaryDirectory() as run:
            env = {k: v for k, v in os.environ.items() if k != "PULSE_SERVER"}
            env.update(XDG_RUNTIME_DIR=run, HOME=run)
            r = subprocess.run(["bash", PLAY], env=env, capture_output=True, text=True, timeout=30)
        self.assertEqual(r.returncode, 1)
        self.assertEqual(r.stdout, "")  # no setup, no build, no program
        lines = r.stderr.splitlines()
        self.assertEqual(len(lines), 1, r.stderr)
        self.assertRegex(lines[0], r"^play: no sound server answers: .*pipewire-pulse.*pulseaudio")


@unittest.skipUnless(os.geteuid() == 0, "setup.sh installs through sudo when not root")
class SetupLeavesUserUnits(unittest.TestCase):
    """setup.sh against stand-ins for dpkg-query and apt-get that install a
    sound server the way Debian does: its postinst enables its user units for
    every user, beside units enabled before."""

    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        d = self.dir.name
        self.units = os.path.join(d, "user")
        self.bin = os.path.join(d, "bin")
        os.makedirs(os.path.join(self.units, "sockets.target.wants"))
        os.makedirs(self.bin)
        # Enabled before: one unit of the desktop's own.
        self.kept = os.path.join(self.units, "sockets.target.wants", "gpg-agent.socket")
        os.symlink("/usr/lib/systemd/user/gpg-agent.socket", self.kept)
        installed = os.path.join(d, "installed")
        with open(installed, "w") as f:
            f.write("\n".join(p for p in package_list("test") if p != "pulseaudio") + "\n")
        self.stub("dpkg-query", f"""
            if [ "$#" -eq 3 ]; then grep -qx "$3" {installed} && echo installed; exit 0; fi
            sed 's/^/installed /' {installed}
        """)
        self.stub("apt-get", f"""
            case " $* " in *" install "*)
              echo pulseaudio >> {installed}
              mkdir -p {self.units}/default.target.wants
              ln -s /usr/lib/systemd/user/pulseaudio.socket {self.units}/sockets.target.wants/
              ln -s /usr/lib/systemd/user/pulseaudio.service {self.units}/default.target.wants/ ;;
            esac
        """)

    def tearDown(self):
        self.dir.cleanup()

    def stub(self, name, body):
        path = os.path.join(self.bin, name)
        with open(path, "w") as f:
            f.write("#!/bin/sh\n" + textwrap.dedent(body))
        os.chmod(path, 0o755)

    def links(self):
        return sorted(os.path.relpath(os.path.join(top, n), self.units)
                      for top, dirs, files in os.walk(self.units) for n in dirs + files
                      if os.path.islink(os.path.join(top, n)))

    def test_enables_no_unit_of_its_own_and_says_what_it_did(self):
        # list, what it prints: the test list misses pulseaudio (installed
        # here, its postinst's links taken back), the play list misses nothing.
        cases = [
            ("test", [r"setup: installed 1 packages: pulseaudio\n",
                      r"pulseaudio\.service pulseaudio\.socket"]),
            ("play", [r"\Asetup: all \d+ packages present\n\Z"]),
        ]
        env = dict(os.environ, PATH=self.bin + ":" + os.environ["PATH"],
                   MUSICBOX_USER_UNITS=self.units)
        for which, said in cases:
            with self.subTest(which):
                r = subprocess.run(["bash", SETUP, which], env=env, capture_output=True,
                                   text=True, timeout=60)
                self.assertEqual(r.returncode, 0, r.stderr)
                for pattern in said:
                    self.assertRegex(r.stdout, pattern)
                self.assertEqual(self.links(), ["sockets.target.wants/gpg-agent.socket"])

if __name__ == "__main__":
    unittest.main()
