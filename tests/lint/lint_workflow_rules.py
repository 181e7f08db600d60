"""Holds the workflows, none of which can run here, to the project's own
rules: secrets, permissions, the order of the release, pinned actions, and
steps that cannot pass after a failure. One edit for each rule shows that it
can fail. Also checks the presets, and the tag check that the release runs
first.

    lint_workflow_rules.py SOURCE_DIR
"""

import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

import yaml

SECRET = re.compile(r"^\$\{\{ secrets\.([A-Z0-9_]+) \}\}$")
PINNED = re.compile(r"^[\w.-]+/[\w./-]+@[0-9a-f]{40}$")
# Where the pin's tag shows, for the reader: "uses: owner/name@SHA # vX".
PINNED_LINE = re.compile(r"^\s*(?:- )?uses: [\w.-]+/[\w./-]+@[0-9a-f]{40} # v\d\S*$")
# What makes a pwsh line more than one command.
MORE_THAN_ONE = re.compile(r"[\n;|&`]")


def parse(text):
    workflow = yaml.safe_load(text)
    # YAML 1.1 reads the key "on" as true.
    if True in workflow:
        workflow["on"] = workflow.pop(True)
    return workflow


def read_workflows(source):
    folder = os.path.join(source, ".github", "workflows")
    texts = {}
    for name in sorted(os.listdir(folder)):
        with open(os.path.join(folder, name), encoding="utf-8") as file:
            texts[name] = file.read()
    return texts


def strings(node, path=()):
    """Every string in node, with the keys and indexes that lead to it."""
    if isinstance(node, dict):
        for key, value in node.items():
            yield from strings(value, path + (key,))
    elif isinstance(node, list):
        for at, value in enumerate(node):
            yield from strings(value, path + (at,))
    elif isinstance(node, str):
        yield path, node


def steps(workflow):
    for job_name, job in workflow.get("jobs", {}).items():
        for at, step in enumerate(job.get("steps", [])):
            yield job_name, job, at, step


def runs_on_windows(job):
    """Whether any runner that the job's runs-on can name is Windows."""
    label = str(job.get("runs-on", ""))
    matrix = re.fullmatch(r"\$\{\{ matrix\.(\w+) \}\}", label)
    if matrix:
        labels = job.get("strategy", {}).get("matrix", {}).get(matrix[1], [])
    else:
        labels = [label]
    return any(str(label).startswith("windows") for label in labels)


# Each rule takes {file name: text} and returns its findings, one line each.

def secrets_reach_one_step_through_its_env(texts):
    found = []
    for name, text in texts.items():
        for path, value in strings(parse(text)):
            if "secrets." not in value:
                continue
            where = "%s: %s" % (name, "/".join(map(str, path)))
            if not (len(path) == 6 and path[0] == "jobs" and path[2] == "steps"
                    and path[4] == "env" and SECRET.match(value)
                    and SECRET.match(value)[1] == path[5]):
                found.append(where + " takes a secret other than as a step's "
                             "env NAME: ${{ secrets.NAME }}")
    return found


def reads_only_at_the_top(texts):
    return ["%s: the top-level permissions are not contents: read alone" % name
            for name, text in texts.items()
            if parse(text).get("permissions") != {"contents": "read"}]


def only_publish_can_write(texts):
    writers = []
    for name, text in texts.items():
        for path, value in strings(parse(text)):
            if "permissions" in path and "write" in value:
                writers.append((name, path[1] if path[0] == "jobs" else "(top)"))
    return ["%s: job %s can write" % writer for writer in writers
            if writer != ("release.yml", "publish")]


def needs_of(job):
    needs = job.get("needs", [])
    return {needs} if isinstance(needs, str) else set(needs)


def publish_needs_every_other_job(texts):
    """Every job but those that come after it, and need it."""
    jobs = parse(texts["release.yml"])["jobs"]
    after = {name for name, job in jobs.items() if "publish" in needs_of(job)}
    needs = needs_of(jobs.get("publish", {}))
    if needs == set(jobs) - {"publish"} - after and "windows" in jobs:
        return []
    return ["release.yml: publish needs %s, not every other job"
            % sorted(needs)]


def actions_pinned_to_a_commit(texts):
    found = []
    for name, text in texts.items():
        workflow = parse(text)
        uses = [step["uses"] for _, _, _, step in steps(workflow) if "uses" in step]
        uses += [job["uses"] for job in workflow["jobs"].values() if "uses" in job]
        found += ["%s: %s is not pinned to a full commit" % (name, action)
                  for action in uses
                  if not action.startswith("./") and not PINNED.match(action)]
        found += ["%s line %d: a pin without its tag as a comment" % (name, number)
                  for number, line in enumerate(text.splitlines(), 1)
                  if re.match(r"^\s*(?:- )?uses: [^.]", line)
                  and not PINNED_LINE.match(line)]
    return found


def checkouts_keep_no_credentials(texts):
    return ["%s: job %s checks out with credentials kept" % (name, job_name)
            for name, text in texts.items()
            for job_name, _, _, step in steps(parse(text))
            if step.get("uses", "").startswith("actions/checkout@")
            and step.get("with", {}).get("persist-credentials") is not False]


def every_job_has_a_time_limit(texts):
    # A job that calls a workflow takes the limits of that workflow's jobs.
    return ["%s: job %s has no timeout-minutes" % (name, job_name)
            for name, text in texts.items()
            for job_name, job in parse(text)["jobs"].items()
            if "uses" not in job and not isinstance(job.get("timeout-minutes"), int)]


def windows_steps_are_one_command(texts):
    return ["%s: job %s step %d runs more than one command" % (name, job_name, at + 1)
            for name, text in texts.items()
            for job_name, job, at, step in steps(parse(text))
            if runs_on_windows(job) and "run" in step
            and MORE_THAN_ONE.search(step["run"].strip())]


def windows_steps_import_from_tools_alone(texts):
    """What CI runs on Windows lives in tools/: a step's PYTHONPATH names
    tools alone, and no step runs a script of the tests' own."""
    return ["%s: job %s step %d reaches past tools/ for its Python"
            % (name, job_name, at + 1)
            for name, text in texts.items()
            for job_name, job, at, step in steps(parse(text))
            if runs_on_windows(job)
            and (step.get("env", {}).get("PYTHONPATH", "tools") != "tools"
                 or re.match(r"python tests/", step.get("run", "")))]


def windows_reports_decide_nothing(texts):
    """The benchmark and the facts page report; a check decides the job."""
    return ["%s: job %s step %d can fail the job with a report"
            % (name, job_name, at + 1)
            for name, text in texts.items()
            for job_name, job, at, step in steps(parse(text))
            if runs_on_windows(job)
            and re.match(r"python (bench/run\.py|tools/windows_facts\.py) ",
                         step.get("run", ""))
            and step.get("continue-on-error") is not True]


def no_expression_in_a_script(texts):
    return ["%s: job %s step %d puts ${{ }} in its script" % (name, job_name, at + 1)
            for name, text in texts.items()
            for job_name, _, at, step in steps(parse(text))
            if "${{" in step.get("run", "")]


RULES = (secrets_reach_one_step_through_its_env, reads_only_at_the_top,
         only_publish_can_write, publish_needs_every_other_job,
         actions_pinned_to_a_commit, checkouts_keep_no_credentials,
         every_job_has_a_time_limit, windows_steps_are_one_command,
         windows_steps_import_from_tools_alone, windows_reports_decide_nothing,
         no_expression_in_a_script)

CHECKOUT = ("      - uses: actions/checkout@3d3c42e5aac5ba805825da76410c181273ba90b1"
            " # v7.0.1\n        with:\n          persist-credentials: false\n")
# One edit of a workflow's text for each rule, which breaks it: (rule, file,
# text, what replaces it). The workflows cannot run here, so this is what
# shows that each rule can fail.
BREAKS = (
    (secrets_reach_one_step_through_its_env, "release.yml",
     "          umask 077\n",
     "          umask 077\n          PW: ${{ secrets.SIGN_PASSWORD }}\n"),
    (reads_only_at_the_top, "checks.yml", "permissions:\n  contents: read\n\n", ""),
    (only_publish_can_write, "release.yml", "    needs: version\n",
     "    needs: version\n    permissions:\n      packages: write\n"),
    (publish_needs_every_other_job, "release.yml",
     "needs: [version, build, windows, winget-validate]",
     "needs: [build, windows, winget-validate]"),
    (actions_pinned_to_a_commit, "checks.yml",
     "actions/checkout@3d3c42e5aac5ba805825da76410c181273ba90b1 # v7.0.1",
     "actions/checkout@v7"),
    (checkouts_keep_no_credentials, "windows-checks.yml", CHECKOUT,
     CHECKOUT.replace("false", "true")),
    (every_job_has_a_time_limit, "release.yml",
     "    timeout-minutes: 10\n    permissions:\n", "    permissions:\n"),
    (windows_steps_are_one_command, "windows-checks.yml",
     "run: python tools/release_files.py dist shipped",
     "run: |\n          python tools/release_files.py dist shipped\n"
     "          Get-ChildItem shipped"),
    (windows_steps_import_from_tools_alone, "windows-checks.yml",
     "PYTHONPATH: tools\n", "PYTHONPATH: tests/cases;tools\n"),
    (windows_reports_decide_nothing, "windows-checks.yml",
     "PowerShell\n        if: ${{ !cancelled() }}\n        continue-on-error: true\n",
     "PowerShell\n        if: ${{ !cancelled() }}\n"),
    (no_expression_in_a_script, "release.yml", 'tools/tag-matches-version "$TAG"',
     'tools/tag-matches-version "${{ github.ref_name }}"'),
)


class Rules(unittest.TestCase):
    def test_the_workflows_keep_every_rule(self):
        texts = read_workflows(SOURCE)
        self.assertEqual(sorted(texts), ["checks.yml", "release.yml",
                                         "windows-checks.yml",
                                         "winget-validate.yml"])
        for rule in RULES:
            with self.subTest(rule.__name__):
                self.assertEqual(rule(texts), [])

    def test_each_rule_finds_the_fault_it_is_for(self):
        texts = read_workflows(SOURCE)
        for rule, name, old, new in BREAKS:
            with self.subTest(rule.__name__, file=name, edit=new.strip()[:60]):
                self.assertIn(old, texts[name], "the edit no longer applies")
                broken = dict(texts, **{name: texts[name].replace(old, new, 1)})
                self.assertNotEqual(rule(broken), [])
        self.assertEqual([rule for rule, *_ in BREAKS], list(RULES),
                         "each rule needs one edit that breaks it")

    def test_the_windows_checks_and_winget_validate_are_written_once(self):
        # Every change runs what the release runs, so that a tag is never
        # the first time Windows or winget sees the release.
        texts = read_workflows(SOURCE)
        for name in ("checks.yml", "release.yml"):
            with self.subTest(name):
                jobs = parse(texts[name])["jobs"]
                self.assertEqual(jobs["windows"]["uses"],
                                 "./.github/workflows/windows-checks.yml")
                self.assertEqual(jobs["winget-validate"]["uses"],
                                 "./.github/workflows/winget-validate.yml")
                self.assertFalse([step for job in jobs.values()
                                  if runs_on_windows(job) for step in job.get("steps", [])
                                  if "cmake" in step.get("run", "")
                                  or "install_check.py validate" in step.get("run", "")])
        # Each called workflow downloads the artifact that its caller names,
        # and the caller waits for the job that uploads it.
        for name in ("checks.yml", "release.yml"):
            jobs = parse(texts[name])["jobs"]
            for called in ("windows", "winget-validate"):
                with self.subTest(name, job=called):
                    dist = jobs[called]["with"]["dist"]
                    uploaders = {job for job, body in jobs.items()
                                 for step in body.get("steps", [])
                                 if step.get("uses", "").startswith("actions/upload-artifact@")
                                 and step["with"]["name"] == dist}
                    self.assertTrue(uploaders, "no job uploads %s" % dist)
                    self.assertLessEqual(uploaders, needs_of(jobs[called]))
        for name in ("windows-checks.yml", "winget-validate.yml"):
            self.assertEqual(list(parse(texts[name])["on"]), ["workflow_call"], name)
            downloads = [step["with"]["name"] for _, _, _, step in steps(parse(texts[name]))
                         if step.get("uses", "").startswith("actions/download-artifact@")]
            self.assertIn("${{ inputs.dist }}", downloads, name)
        self.assertNotIn("workflow_call", parse(texts["checks.yml"])["on"])
        # The manifests that winget reads there are made from the build.
        steps_run = [step.get("run") for step in
                     parse(texts["checks.yml"])["jobs"]["release"]["steps"]]
        self.assertLess(steps_run.index("make dist"), steps_run.index("make manifests"))


    def test_each_windows_job_reports_what_it_learnt_and_decides_nothing_by_it(self):
        steps = parse(read_workflows(SOURCE)["windows-checks.yml"])["jobs"]["windows"]["steps"]
        runs = [step.get("run", "") for step in steps]
        facts = next(step for step in steps if "windows_facts.py" in step.get("run", ""))
        upload = steps[steps.index(facts) + 1]
        self.assertEqual(upload["with"]["name"], "facts-${{ matrix.os }}")
        # Whatever a check found, every step after the first runs, unless the
        # run is cancelled, which always() would not heed.
        first = runs.index("cmake --workflow --preset msvc")
        self.assertEqual([step.get("if") for step in steps[:first + 1]],
                         [None] * (first + 1))
        self.assertEqual([step.get("if") for step in steps[first + 1:]],
                         ["${{ !cancelled() }}"] * (len(steps) - first - 1))
        # The benchmark comes after the checks, against the shipped exe.
        bench = next(at for at, run in enumerate(runs) if run.startswith("python bench/run.py windows"))
        self.assertLess(runs.index("cmake --workflow --preset msvc-shipped"), bench)

    def test_scoops_installer_is_pinned_to_a_commit_and_its_digest(self):
        jobs = parse(read_workflows(SOURCE)["release.yml"])["jobs"]
        env = next(step["env"] for step in jobs["installed"]["steps"]
                   if "install_check.py scoop" in step.get("run", ""))
        self.assertRegex(env["SCOOP_INSTALLER_URL"],
                         r"^https://raw\.githubusercontent\.com/ScoopInstaller/"
                         r"Install/[0-9a-f]{40}/install\.ps1$")
        self.assertRegex(env["SCOOP_INSTALLER_SHA256"], r"^[0-9a-f]{64}$")


def test_preset(presets, name):
    """A test preset, with what it inherits filled in, field by field."""
    preset = next(p for p in presets["testPresets"] if p["name"] == name)
    parents = preset.get("inherits", [])
    merged = {}
    for source in [*map(lambda parent: test_preset(presets, parent),
                        [parents] if isinstance(parents, str) else parents),
                   preset]:
        for key, value in source.items():
            merged[key] = ({**merged.get(key, {}), **value}
                           if isinstance(value, dict) else value)
    return merged


class Presets(unittest.TestCase):
    def test_every_test_preset_fails_when_it_finds_no_test(self):
        with open(os.path.join(SOURCE, "CMakePresets.json"), encoding="utf-8") as file:
            presets = json.load(file)
        for preset in presets["testPresets"]:
            if not preset.get("hidden"):
                with self.subTest(preset["name"]):
                    self.assertEqual(test_preset(presets, preset["name"])
                                     .get("execution", {}).get("noTestsAction"),
                                     "error")

    def test_msvc_takes_any_visual_studio_and_the_shipped_exe_from_the_environment(self):
        with open(os.path.join(SOURCE, "CMakePresets.json"), encoding="utf-8") as file:
            configure = {p["name"]: p for p in json.load(file)["configurePresets"]}
        self.assertNotIn("generator", configure["msvc"])
        self.assertEqual(configure["msvc"]["architecture"]["value"], "x64")
        shipped = configure["msvc-shipped"]
        self.assertEqual(shipped["cacheVariables"]["TESTED_EXE"]["value"],
                         "$env{SHIPPED_EXE}")
        self.assertIn({"type": "notEquals", "lhs": "$env{SHIPPED_EXE}", "rhs": ""},
                      shipped["condition"]["conditions"],
                      "without SHIPPED_EXE it would test the build's own exe")


class TagMatchesVersion(unittest.TestCase):
    def test_a_tag_other_than_v_and_the_version_stops_in_one_line(self):
        with open(os.path.join(SOURCE, "CMakeLists.txt"), encoding="utf-8") as file:
            version = re.search(r"^project\(pointer-precision-toggle VERSION (\S+) ",
                                file.read(), re.M)[1]
        for tag, matches in (("v" + version, True), (version, False),
                             ("v" + version + ".1", False), ("v9.9.9", False)):
            with self.subTest(tag):
                checked = subprocess.run(
                    [os.path.join(SOURCE, "tools", "tag-matches-version"), tag],
                    capture_output=True, text=True, timeout=30)
                self.assertEqual(checked.returncode == 0, matches)
                if not matches:
                    self.assertEqual(checked.stderr.splitlines(), [
                        "the tag '%s' is not 'v%s', which CMakeLists.txt's "
                        "version asks for" % (tag, version)])

    def test_a_version_that_is_not_major_minor_patch_stops_in_one_line(self):
        with open(os.path.join(SOURCE, "CMakeLists.txt"), encoding="utf-8") as file:
            text = file.read()
        with tempfile.TemporaryDirectory(prefix="toggle-version-") as folder:
            for part in ("tools", "cmake"):
                os.makedirs(os.path.join(folder, part))
            for name in ("tools/tag-matches-version", "cmake/project-version.cmake"):
                shutil.copy2(os.path.join(SOURCE, name), os.path.join(folder, name))
            for version in ("1.02.0", "1.0", "1.0.0-rc1"):
                with self.subTest(version):
                    with open(os.path.join(folder, "CMakeLists.txt"), "w",
                              encoding="utf-8") as file:
                        # Spelled over two lines, which a reader of one line misses.
                        file.write(re.sub(r"project\(pointer-precision-toggle VERSION \S+",
                                          "project(pointer-precision-toggle\n  VERSION "
                                          + version, text))
                    checked = subprocess.run(
                        [os.path.join(folder, "tools", "tag-matches-version"),
                         "v" + version], capture_output=True, text=True, timeout=30)
                    self.assertEqual(checked.returncode, 1)
                    self.assertEqual(checked.stderr.splitlines(), [
                        "CMakeLists.txt's version, '%s', is not MAJOR.MINOR.PATCH "
                        "with no leading zeros" % version])


if __name__ == "__main__":
    SOURCE = sys.argv.pop(1)
    unittest.main(verbosity=2)
