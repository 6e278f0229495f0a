"""pyvarda and the host's ordalis_host module, as a script inside the host uses them."""

import faulthandler
import gc
import importlib
import importlib.util
import os
import subprocess
import sys
import tempfile
import unittest

# Settings must land in a folder of this run, before Qt first looks the folder up.
_config_home = tempfile.TemporaryDirectory(prefix="pyvarda-config-")
os.environ["XDG_CONFIG_HOME"] = _config_home.name

import numpy as np  # noqa: E402

import ordalis_host  # noqa: E402
import pyvarda  # noqa: E402

ordalis_host.ensure_application()

Dialog = pyvarda.qVardaDialog
Process = pyvarda.qVardaProcess


def make_cloud(name, points):
    cloud = ordalis_host.oxPointCloud(name)
    cloud.add_points(points)
    return cloud


def brute_force(base, reference):
    base = base.astype(np.float64)
    reference = reference.astype(np.float64)
    diff = base[:, None, :] - reference[None, :, :]
    return np.sqrt((diff * diff).sum(axis=2)).min(axis=1)


class TempDirTest(unittest.TestCase):
    def setUp(self):
        self._tmp = tempfile.TemporaryDirectory()
        self.tmp = self._tmp.name

    def tearDown(self):
        self._tmp.cleanup()

    def write_params(self, text, folder=None, name="params.ini"):
        folder = folder or self.tmp
        os.makedirs(folder, exist_ok=True)
        path = os.path.join(folder, name)
        with open(path, "w", encoding="utf-8") as f:
            f.write(text)
        return path


class HostCloudTest(unittest.TestCase):
    def test_points_of_any_real_type_or_triples(self):
        expected = np.array([[0, 1, 2], [3.5, -4, 5e3]], dtype=np.float32)
        sources = [
            expected.astype(np.float64),
            expected.astype(np.float16),
            expected.astype(np.float32)[::-1][::-1],
            np.asfortranarray(expected),
            expected.tolist(),
            [tuple(row) for row in expected.tolist()],
        ]
        for source in sources:
            cloud = ordalis_host.oxPointCloud("c")
            cloud.add_points(source)
            pts = cloud.points()
            self.assertEqual(pts.dtype, np.float32)
            np.testing.assert_array_equal(pts, expected)
        ints = ordalis_host.oxPointCloud()
        ints.add_points(np.array([[1, 2, 3]], dtype=np.int64))
        ints.add_points(np.array([[4, 5, 6]], dtype=np.uint8))
        np.testing.assert_array_equal(ints.points(), [[1, 2, 3], [4, 5, 6]])
        self.assertEqual(ints.getName(), "")

    def test_bad_points_are_refused_and_change_nothing(self):
        cloud = make_cloud("c", [[1, 1, 1]])
        bad = [
            np.zeros((4, 2)),
            np.zeros(3),
            np.zeros((2, 3, 1)),
            np.zeros((2, 3), dtype=np.complex128),
            np.array([["a", "b", "c"]]),
            np.zeros((2, 3), dtype=bool),
            [[1, 2, 3], [4, 5]],
            "not points",
            None,
        ]
        for points in bad:
            with self.subTest(points=repr(points)[:40]):
                with self.assertRaises(ValueError):
                    cloud.add_points(points)
        self.assertEqual(cloud.size(), 1)

    def test_points_are_a_copy_and_fields_absent_raise_key_error(self):
        cloud = make_cloud("é-cloud", np.ones((3, 3)))
        self.assertEqual(cloud.getName(), "é-cloud")
        pts = cloud.points()
        pts[:] = 7
        np.testing.assert_array_equal(cloud.points(), np.ones((3, 3)))
        self.assertEqual(cloud.sf_names(), [])
        with self.assertRaises(KeyError):
            cloud.sf_values("distance")


class ModuleTest(unittest.TestCase):
    def test_module_attributes_and_enum(self):
        self.assertEqual(pyvarda.plugin_name, "qVarda")
        E = Dialog.ExportOptions
        self.assertEqual([int(E.PROJECT_ON_CLOUD1), int(E.PROJECT_ON_CLOUD2), int(E.PROJECT_ON_CORE_POINTS)],
                         [0, 1, 2])
        self.assertEqual(Dialog.PROJECT_ON_CORE_POINTS, E.PROJECT_ON_CORE_POINTS)
        self.assertEqual(int(Dialog.PROJECT_ON_CORE_POINTS), 2)
        self.assertEqual(E(1), E.PROJECT_ON_CLOUD2)

    def test_reimport_after_removal_gives_the_same_classes(self):
        dialog_class = pyvarda.qVardaDialog
        process_class = pyvarda.qVardaProcess
        del sys.modules["pyvarda"]
        again = importlib.import_module("pyvarda")
        self.assertIs(again.qVardaDialog, dialog_class)
        self.assertIs(again.qVardaProcess, process_class)
        self.assertEqual(again.plugin_name, "qVarda")

    def test_body_failure_under_another_name_is_an_import_error(self):
        # The body runs once per name; under a second name its classes are already registered.
        spec = importlib.util.spec_from_file_location("alias.pyvarda", pyvarda.__file__)
        module = importlib.util.module_from_spec(spec)
        with self.assertRaisesRegex(ImportError, 'type "qVardaDialog" is already registered'):
            spec.loader.exec_module(module)
        self.assertEqual(Dialog.PROJECT_ON_CLOUD2, 1)

    def test_wrong_argument_types_raise_type_error(self):
        c = make_cloud("c", np.zeros((2, 3)))
        d = Dialog(c, c)
        calls = [
            lambda: Process(),
            lambda: d.loadParamsFromFile(42),
            lambda: d.loadParamsFromFile(b"/tmp/params.ini"),
            lambda: Process.Compute(None, False),
            lambda: Dialog("c", c),
            lambda: d.setCorePointsCloud(np.zeros((2, 3))),
        ]
        for i, call in enumerate(calls):
            with self.subTest(call=i):
                with self.assertRaises(TypeError):
                    call()

    def test_application_is_required_and_made_offscreen(self):
        prologue = "import ordalis_host, pyvarda\nc = ordalis_host.oxPointCloud('c')\n"
        cases = [
            # No QApplication: an exception instead of Qt aborting the interpreter.
            ("try:\n    pyvarda.qVardaDialog(c, c)\nexcept RuntimeError as e:\n    print('RuntimeError:', e)\n",
             "RuntimeError: qVardaDialog needs a running QApplication"),
            # No platform chosen and no display: ensure_application picks the offscreen one.
            ("ordalis_host.ensure_application()\nordalis_host.ensure_application()\n"
             "print(pyvarda.qVardaDialog(c, c).getMaxThreadCount() >= 1)\n",
             "True"),
        ]
        env = {k: v for k, v in os.environ.items() if k not in ("QT_QPA_PLATFORM", "DISPLAY", "WAYLAND_DISPLAY")}
        for body, expected in cases:
            with self.subTest(expected=expected):
                run = subprocess.run([sys.executable, "-c", prologue + body], env=env,
                                     capture_output=True, text=True, timeout=60)
                self.assertEqual(run.returncode, 0, run.stderr)
                self.assertEqual(run.stdout.strip(), expected)


class DialogTest(TempDirTest):
    def setUp(self):
        super().setUp()
        rng = np.random.default_rng(11)
        self.p1 = rng.uniform(-10, 10, size=(40, 3))
        self.p2 = rng.uniform(-10, 10, size=(25, 3))
        self.core = rng.uniform(-10, 10, size=(9, 3))
        self.c1 = make_cloud("cloud1", self.p1)
        self.c2 = make_cloud("cloud2", self.p2)

    def test_clouds_and_defaults(self):
        d = Dialog(cloud1=self.c1, cloud2=self.c2)
        self.assertIs(d.getCloud1(), self.c1)
        self.assertIs(d.getCloud2(), self.c2)
        self.assertIsNone(d.getCorePointsCloud())
        self.assertIsNone(d.getNormalsOrientationCloud())
        self.assertEqual(d.getExportOption(), Dialog.PROJECT_ON_CLOUD1)
        self.assertTrue(d.keepOriginalCloud())
        self.assertEqual(d.getMaxThreadCount(), os.cpu_count() or 1)
        core = make_cloud("core", self.core)
        d.setCorePointsCloud(cloud=core)
        self.assertIs(d.getCorePointsCloud(), core)

    def test_compute_per_export_option(self):
        core = make_cloud("core", self.core)
        f32 = np.float32
        cases = [
            ("cloud1", self.p1, self.p2),
            ("cloud2", self.p2, self.p1),
            ("core_points", self.core, self.p2),
        ]
        for output, base, reference in cases:
            with self.subTest(output=output):
                d = Dialog(self.c1, self.c2)
                d.setCorePointsCloud(core)
                self.assertTrue(d.loadParamsFromFile(self.write_params(f"[distance]\noutput={output}\n")))
                out = Process.Compute(dialog=d, allowsDialog=False)
                self.assertIsInstance(out, ordalis_host.oxPointCloud)
                self.assertEqual(out.size(), len(base))
                np.testing.assert_array_equal(out.points(), base.astype(f32))
                self.assertEqual(out.sf_names(), ["distance"])
                values = out.sf_values("distance")
                self.assertEqual(values.dtype, np.float64)
                np.testing.assert_allclose(values, brute_force(base.astype(f32), reference.astype(f32)),
                                           rtol=1e-6, atol=1e-6)

    def test_dialog_keeps_its_clouds_alive(self):
        d = Dialog(self.c1, self.c2)
        core = make_cloud("core", self.core)
        d.setCorePointsCloud(core)
        del self.c1, self.c2, core
        gc.collect()
        self.assertEqual(d.getCloud1().size(), 40)
        self.assertEqual(d.getCloud2().getName(), "cloud2")
        self.assertEqual(d.getCorePointsCloud().size(), 9)
        self.assertEqual(Process.Compute(d, False).size(), 40)

    def test_failures_raise_runtime_error_and_leave_the_dialog_usable(self):
        empty = ordalis_host.oxPointCloud("empty")
        for c1, c2 in [(None, self.c2), (self.c1, None), (self.c1, empty)]:
            with self.subTest(c1=c1, c2=c2):
                d = Dialog(c1, c2)
                with self.assertRaisesRegex(RuntimeError, "^Compute needs two non-empty clouds$"):
                    Process.Compute(d, False)

        d = Dialog(self.c1, self.c2)
        self.assertTrue(d.loadParamsFromFile(self.write_params("[distance]\noutput=core_points\n")))
        with self.assertRaisesRegex(RuntimeError, "^No core points cloud$"):
            Process.Compute(d, True)
        d.setCorePointsCloud(make_cloud("core", self.core))
        self.assertEqual(Process.Compute(d, True).size(), len(self.core))

    def test_parameter_file_in_non_ascii_folder(self):
        folder = os.path.join(self.tmp, "Ölçüm ñ 測量")
        path = self.write_params("[distance]\noutput=cloud2\nkeep_original=false\nthreads=3\n", folder=folder)
        d = Dialog(self.c1, self.c2)
        self.assertTrue(d.loadParamsFromFile(filename=path))
        self.assertEqual(d.getExportOption(), Dialog.PROJECT_ON_CLOUD2)
        self.assertFalse(d.keepOriginalCloud())
        self.assertEqual(d.getMaxThreadCount(), 3)

    def test_bad_parameter_files_change_nothing(self):
        d = Dialog(self.c1, self.c2)
        before = (d.getExportOption(), d.keepOriginalCloud(), d.getMaxThreadCount())
        self.assertFalse(d.loadParamsFromFile(os.path.join(self.tmp, "missing.ini")))
        self.assertFalse(d.loadParamsFromFile(self.write_params("[distance]\noutput=cloud2\nthreads=-1\n")))
        self.assertFalse(d.loadParamsFromFile(self.tmp + "/params.ini\0.txt"))
        self.assertEqual((d.getExportOption(), d.keepOriginalCloud(), d.getMaxThreadCount()), before)

    def test_only_regular_files_are_read_and_nothing_blocks(self):
        # A FIFO without a writer would block its reader for good, with the interpreter's lock
        # held; the watchdog (a thread that needs no lock) ends the run instead of letting it hang.
        fifo = os.path.join(self.tmp, "params.fifo")
        os.mkfifo(fifo)
        d = Dialog(self.c1, self.c2)
        before = (d.getExportOption(), d.keepOriginalCloud(), d.getMaxThreadCount())
        faulthandler.dump_traceback_later(30, exit=True)
        try:
            for path in (fifo, "/dev/zero"):
                with self.subTest(path=path):
                    self.assertFalse(d.loadParamsFromFile(path))
        finally:
            faulthandler.cancel_dump_traceback_later()
        self.assertEqual((d.getExportOption(), d.keepOriginalCloud(), d.getMaxThreadCount()), before)

    def test_parameter_files_over_one_mebibyte_are_refused(self):
        # Each file is valid INI whatever its size: the setting, then one comment line that
        # fills the file up (the sparse one's hole reads as NUL bytes inside that comment).
        limit = 1 << 20
        head = b"[distance]\noutput=cloud2\n;"

        def padded(size):
            return head + b"x" * (size - len(head) - 1) + b"\n"

        for size, sparse, accepted in [(limit, False, True), (limit + 1, False, False), (500 << 20, True, False)]:
            with self.subTest(size=size):
                path = os.path.join(self.tmp, f"params-{size}.ini")
                with open(path, "wb") as f:
                    if sparse:
                        f.write(head)
                        f.truncate(size - 1)
                        f.seek(0, os.SEEK_END)
                        f.write(b"\n")
                    else:
                        f.write(padded(size))
                self.assertEqual(os.path.getsize(path), size)
                d = Dialog(self.c1, self.c2)
                self.assertEqual(d.loadParamsFromFile(path), accepted)
                expected = Dialog.PROJECT_ON_CLOUD2 if accepted else Dialog.PROJECT_ON_CLOUD1
                self.assertEqual(d.getExportOption(), expected)

    def test_persistent_settings_reach_a_new_dialog(self):
        d = Dialog(self.c1, self.c2)
        self.assertTrue(d.loadParamsFromFile(self.write_params(
            "[distance]\noutput=core_points\nkeep_original=false\nthreads=2\n")))
        d.saveParamsToPersistentSettings()
        self.assertTrue(os.path.isfile(os.path.join(_config_home.name, "Ordalis", "Ordalis.conf")))

        fresh = Dialog(self.c1, self.c2)
        self.assertEqual(fresh.getExportOption(), Dialog.PROJECT_ON_CLOUD1)
        fresh.loadParamsFromPersistentSettings()
        self.assertEqual(fresh.getExportOption(), Dialog.PROJECT_ON_CORE_POINTS)
        self.assertFalse(fresh.keepOriginalCloud())
        self.assertEqual(fresh.getMaxThreadCount(), 2)


def tearDownModule():
    _config_home.cleanup()


if __name__ == "__main__":
    unittest.main()
