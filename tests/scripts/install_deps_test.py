#!/usr/bin/env python3
"""Runs scripts/install-deps.sh against a private file system root with a fake apt-get.

The fake apt-get "installs" nginx the way Debian's packages do: it asks policy-rc.d whether the
service may start, and starts it (records it as listening) unless the policy refuses. The tests
check that the command printed for a user without root or sudo leaves nothing listening, and that
no policy-rc.d of the script's stays behind a killed run, while a policy that is not its own (or
belongs to a run still going) is never touched.
"""

import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

SCRIPT = sys.argv.pop(1) if len(sys.argv) > 1 else os.path.join(
    os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts", "install-deps.sh")
SCRIPT = os.path.abspath(SCRIPT)
BASH = shutil.which("bash") or "/bin/bash"
MARK = "# Written by Vellumo's install-deps.sh while it installs packages."

# The real programs the script and the fakes use; nothing else is on PATH (no sudo, no systemctl).
TOOLS = ["bash", "dirname", "basename", "cat", "grep", "sed", "head", "tee", "chmod", "rm", "sleep",
         "touch", "mkdir", "cp"]

FAKE_APT_GET = r"""#!/bin/bash
echo "$*" >> "$FAKE_LOG/apt.log"
[ "$1" = update ] && exit 0
root="$VELLUMO_INSTALL_DEPS_ROOT"
policy="$root/usr/sbin/policy-rc.d"
if [ -e "$policy" ]; then cp "$policy" "$FAKE_LOG/policy-during-install"; fi
if [ -n "${FAKE_APT_HANG:-}" ]; then
  touch "$FAKE_LOG/installing"
  sleep 30
fi
for package in "$@"; do
  case "$package" in
    nginx*)
      mkdir -p "$root/etc/init.d"
      printf '#!/bin/bash\necho "nginx $1" >> "%s/services.log"\n' "$FAKE_LOG" > "$root/etc/init.d/nginx"
      chmod 755 "$root/etc/init.d/nginx"
      # invoke-rc.d: 101 from the policy means "do not start".
      status=0
      if [ -x "$policy" ]; then "$policy" nginx start || status=$?; fi
      if [ "$status" -eq 101 ]; then
        echo "nginx start refused" >> "$FAKE_LOG/services.log"
      else
        echo "nginx listening on 80" >> "$FAKE_LOG/services.log"
      fi
      ;;
  esac
done
exit 0
"""


def start_ticks(pid):
    with open(f"/proc/{pid}/stat") as stat:
        return stat.read().rsplit(") ", 1)[1].split()[19]


class InstallDeps(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="install-deps-test-")
        self.root = os.path.join(self.tmp, "root")
        self.bin = os.path.join(self.tmp, "bin")
        self.log = os.path.join(self.tmp, "log")
        for folder in (os.path.join(self.root, "usr", "sbin"), self.bin, self.log):
            os.makedirs(folder)
        for tool in TOOLS:
            os.symlink(shutil.which(tool), os.path.join(self.bin, tool))
        self.fake("id", '#!/bin/bash\necho "${FAKE_UID:-0}"\n')
        self.fake("dpkg-query", "#!/bin/bash\nexit 1\n")  # nothing is installed
        self.fake("apt-get", FAKE_APT_GET)
        self.fake("update-rc.d", '#!/bin/bash\necho "update-rc.d $*" >> "$FAKE_LOG/services.log"\n')
        self.policy = os.path.join(self.root, "usr", "sbin", "policy-rc.d")

    def tearDown(self):
        shutil.rmtree(self.tmp, ignore_errors=True)

    def fake(self, name, text):
        path = os.path.join(self.bin, name)
        with open(path, "w") as out:
            out.write(text)
        os.chmod(path, 0o755)

    def environment(self, uid, **extra):
        env = {"PATH": self.bin, "HOME": self.tmp, "FAKE_UID": str(uid), "FAKE_LOG": self.log,
               "VELLUMO_INSTALL_DEPS_ROOT": self.root}
        env.update(extra)
        return env

    def start(self, command, uid, **extra):
        return subprocess.Popen(command, env=self.environment(uid, **extra), stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, text=True, start_new_session=True)

    def run_script(self, mode="bench", uid=0, **extra):
        process = self.start([BASH, SCRIPT, mode], uid, **extra)
        out, err = process.communicate(timeout=60)
        return process.returncode, out, err

    def read(self, name):
        path = os.path.join(self.log, name)
        if not os.path.exists(path):
            return ""
        with open(path) as text:
            return text.read()

    def wait_for(self, name):
        until = time.monotonic() + 20
        while not os.path.exists(os.path.join(self.log, name)):
            self.assertLess(time.monotonic(), until, f"{name} never appeared")
            time.sleep(0.05)

    def assert_installed_with_our_policy(self):
        self.assertNotIn("listening", self.read("services.log"))
        self.assertIn("nginx start refused", self.read("services.log"))
        self.assertIn("nginx-light", self.read("apt.log"))
        during = self.read("policy-during-install")
        self.assertIn(MARK, during)
        self.assertIn("exit 101", during)
        self.assertFalse(os.path.lexists(self.policy), "the policy of the run stayed behind")

    def test_the_command_printed_without_root_leaves_no_service_listening(self):
        status, out, err = self.run_script("bench", uid=1000)
        self.assertEqual(status, 1, out + err)
        self.assertIn("these packages are missing:", err)
        self.assertIn("nginx-light", err)
        self.assertEqual(self.read("apt.log"), "", "nothing may be installed without root")
        lines = err.splitlines()
        command = lines[lines.index("install-deps: this user is not root and sudo is not installed. As root, run:") + 1]
        # The printed command, run by root, installs everything with no service started.
        root_run = self.start([BASH, "-c", command.strip()], uid=0)
        out, err = root_run.communicate(timeout=60)
        self.assertEqual(root_run.returncode, 0, out + err)
        self.assert_installed_with_our_policy()

    def test_a_run_stopped_by_a_signal_removes_its_policy(self):
        for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
            with self.subTest(signal=sig.name):
                os.makedirs(self.log, exist_ok=True)
                process = self.start([BASH, SCRIPT, "bench"], uid=0, FAKE_APT_HANG="1")
                self.wait_for("installing")
                with open(self.policy) as policy:
                    self.assertIn(MARK, policy.read())
                os.killpg(process.pid, sig)  # as a terminal's interrupt or hang-up reaches the group
                process.communicate(timeout=60)
                self.assertNotEqual(process.returncode, 0)
                self.assertFalse(os.path.lexists(self.policy), "a stopped run left its policy behind")
                shutil.rmtree(self.log)

    def test_a_policy_left_by_a_killed_run_goes_at_the_next_run(self):
        process = self.start([BASH, SCRIPT, "bench"], uid=0, FAKE_APT_HANG="1")
        self.wait_for("installing")
        os.killpg(process.pid, signal.SIGKILL)  # no trap runs
        process.communicate(timeout=60)
        with open(self.policy) as policy:
            left = policy.read()
        self.assertIn(MARK, left)
        os.remove(os.path.join(self.log, "policy-during-install"))
        status, out, err = self.run_script("bench")
        self.assertEqual(status, 0, out + err)
        self.assertIn("left behind by an earlier run", out)
        self.assertNotEqual(self.read("policy-during-install"), left, "the next run wrote its own policy")
        self.assert_installed_with_our_policy()

    def test_a_policy_that_is_not_of_a_finished_run_of_ours_is_kept(self):
        ours_older = "#!/bin/sh\n" + MARK + "\nexit 101\n"  # an earlier version's, no run named
        live = f"#!/bin/sh\n{MARK}\n# run: {os.getpid()} {start_ticks(os.getpid())}\nexit 101\n"
        cases = [
            ("a container's own", "#!/bin/sh\nexit 101\n", True),
            ("ours, of a run still going", live, True),
            ("ours, of a finished run", f"#!/bin/sh\n{MARK}\n# run: {os.getpid()} 1\nexit 101\n", False),
            ("ours, from an earlier version", ours_older, False),
        ]
        for name, text, kept in cases:
            with self.subTest(name):
                os.makedirs(self.log, exist_ok=True)
                with open(self.policy, "w") as policy:
                    policy.write(text)
                os.chmod(self.policy, 0o755)
                status, out, err = self.run_script("bench")
                self.assertEqual(status, 0, out + err)
                self.assertIn("nginx start refused", self.read("services.log"))
                if kept:
                    with open(self.policy) as policy:
                        self.assertEqual(policy.read(), text)
                    self.assertEqual(self.read("policy-during-install"), text)
                else:
                    self.assertNotEqual(self.read("policy-during-install"), text)
                    self.assert_installed_with_our_policy()
                if os.path.lexists(self.policy):
                    os.remove(self.policy)
                shutil.rmtree(self.log)
        # A link in the policy's place is never followed nor removed.
        os.makedirs(self.log)
        target = os.path.join(self.tmp, "elsewhere")
        with open(target, "w") as out:
            out.write("#!/bin/sh\n" + MARK + "\nexit 101\n")
        os.symlink(target, self.policy)
        status, out, err = self.run_script("bench")
        self.assertEqual(status, 0, out + err)
        self.assertTrue(os.path.islink(self.policy))


if __name__ == "__main__":
    unittest.main()
