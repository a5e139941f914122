// Loads the checkout's Android.bp into Soong's own test context, with
// stand-ins for the device libraries (standins.bp) and a file map of the
// real tree, and fails on what a platform build would refuse: a syntax
// error, an unknown property, an undefined dependency, or a source or init
// script that is not in the tree. It then compares the sources Soong
// compiles with the ones CMake compiles, so the two builds cannot drift.
//
// Built from Debian's packages only (GOPATH mode over /usr/share/gocode);
// tools/android_check.sh runs it.
package soong_check

import (
	"encoding/json"
	"fmt"
	"io/ioutil"
	"os"
	"os/exec"
	"path/filepath"
	"reflect"
	"regexp"
	"sort"
	"strings"
	"testing"

	"android/soong/android"
	"android/soong/cc"

	"github.com/google/blueprint/parser"
)

// Sources of the CMake build that exist only for Linux carry this suffix;
// the Android build leaves them out (on a device libcutils has the
// properties that platform/properties_linux.cpp keeps on Linux).
const linuxOnlySuffix = "_linux.cpp"

// CMake's unit test sources that the cc_test leaves out, and why. A unit
// test added to tests/unit goes either into Android.bp's cc_test or here.
var leftOutOfDeviceTests = map[string]string{
	"tests/unit/properties_test.cpp": "tests the Linux property store, which the Android build leaves out",
	"tests/unit/logger_test.cpp": "sets persist.sys.mem_log_level through the Linux store's directory; " +
		"on a device it would change the device's own property",
	"tests/unit/compact_record_test.cpp": "sets ro.build.fingerprint and ro.bootimage.build.fingerprint " +
		"through the Linux store's directory; on a device they are read-only",
	"tests/unit/fscrypt_standin_test.cpp": "needs tests/support/ncheck_fixture.cpp",
	"tests/support/ncheck_fixture.cpp": "encrypts names with OpenSSL 3 calls (EVP_CIPHER_fetch, " +
		"OSSL_PARAM) that the device's libcrypto does not have",
}

// CMake's libraries of the tool, one per folder, which Android.bp's
// libvorta_core holds together.
var productLibraries = []string{
	"vorta_platform", "vorta_logging", "vorta_run_shared", "vorta_lookup",
	"vorta_standin", "vorta_compact", "vorta_fraginfo", "vorta_run",
}

// The Android.bp modules and the CMake targets whose sources they hold.
var sameSources = []struct {
	soong []string
	cmake []string
}{
	{[]string{"libvorta_core", "vorta"}, append(append([]string{}, productLibraries...), "vorta")},
	{[]string{"vorta_unit_tests"}, []string{"vorta_unit_tests", "vorta_test_support", "vorta_plan_reference"}},
}

const standinsDir = "soong_check_standins"

var (
	top      string // top of the checkout
	buildDir string // Soong's output directory, never written to
)

func TestMain(m *testing.M) {
	wd, err := os.Getwd()
	if err != nil {
		fmt.Fprintln(os.Stderr, err)
		os.Exit(1)
	}
	top = filepath.Clean(filepath.Join(wd, "..", ".."))
	buildDir, err = ioutil.TempDir("", "vorta_soong_check")
	if err != nil {
		fmt.Fprintln(os.Stderr, err)
		os.Exit(1)
	}
	code := m.Run()
	os.RemoveAll(buildDir)
	os.Exit(code)
}

// treeFiles maps every file of the checkout (less version control, build
// directories and Android.bp itself, which the test context adds) to empty
// contents: Soong only needs to know that they exist.
func treeFiles(t *testing.T) map[string][]byte {
	files := map[string][]byte{}
	err := filepath.Walk(top, func(path string, info os.FileInfo, err error) error {
		if err != nil {
			return err
		}
		rel, _ := filepath.Rel(top, path)
		if info.IsDir() {
			if rel == ".git" || strings.HasPrefix(rel, "build") && !strings.Contains(rel, "/") {
				return filepath.SkipDir
			}
			return nil
		}
		if info.Mode().IsRegular() && rel != "Android.bp" {
			files[rel] = []byte{}
		}
		return nil
	})
	if err != nil {
		t.Fatalf("walking the checkout: %v", err)
	}
	return files
}

func readFile(t *testing.T, path string) string {
	b, err := ioutil.ReadFile(path)
	if err != nil {
		t.Fatalf("%v", err)
	}
	return string(b)
}

// moduleNames lists the modules Android.bp defines, in file order.
func moduleNames(t *testing.T, bp string) []string {
	file, errs := parser.Parse("Android.bp", strings.NewReader(bp), parser.NewScope(nil))
	if len(errs) > 0 {
		for _, err := range errs {
			t.Error(err)
		}
		t.FailNow()
	}
	var names []string
	for _, def := range file.Defs {
		m, ok := def.(*parser.Module)
		if !ok {
			continue
		}
		if prop, found := m.GetProperty("name"); found {
			if s, ok := prop.Value.(*parser.String); ok {
				names = append(names, s.Value)
			}
		}
	}
	return names
}

// loadAndroidBp runs Soong's parse and build-action passes over Android.bp
// for a device with a VNDK, as a vendor tree builds it; it fails the test on
// any error Soong reports and on any source or init script that Android.bp
// names but the tree lacks (the test context itself lets those through).
func loadAndroidBp(t *testing.T) *android.TestContext {
	t.Helper()
	if loaded == nil && !loadFailed {
		loadFailed = true
		loaded = load(t)
		loadFailed = false
	} else if loaded == nil {
		t.Fatal("Android.bp does not load (see the first test's errors)")
	}
	return loaded
}

var (
	loaded     *android.TestContext
	loadFailed bool
)

func load(t *testing.T) *android.TestContext {
	bp := readFile(t, filepath.Join(top, "Android.bp"))
	names := moduleNames(t, bp)

	fs := treeFiles(t)
	fs[standinsDir+"/Android.bp"] = []byte(readFile(t, "standins.bp"))
	config := cc.TestConfig(buildDir, android.Android, nil, bp, fs)
	config.TestProductVariables.DeviceVndkVersion = proptools("current")
	config.TestProductVariables.Platform_vndk_version = proptools("VER")

	ctx := cc.CreateTestContext()
	ctx.Register(config)
	if _, errs := ctx.ParseFileList(".", []string{"Android.bp", standinsDir + "/Android.bp"}); len(errs) > 0 {
		failWith(t, "Soong could not parse Android.bp", errs)
	}
	if _, errs := ctx.PrepareBuildActions(config); len(errs) > 0 {
		failWith(t, "Soong could not prepare the build of Android.bp", errs)
	}

	var missing []string
	for _, name := range names {
		for _, path := range namedSources(ctx, name) {
			if _, err := os.Stat(filepath.Join(top, path)); err != nil {
				missing = append(missing, fmt.Sprintf("%s: %q is not in the tree", name, path))
			}
		}
	}
	if len(missing) > 0 {
		failWith(t, "Android.bp names files that do not exist", stringErrors(uniqueSorted(missing)))
	}
	return ctx
}

func proptools(s string) *string { return &s }

func failWith(t *testing.T, what string, errs []error) {
	t.Helper()
	t.Errorf("%s:", what)
	for _, err := range errs {
		t.Errorf("  %v", err)
	}
	t.FailNow()
}

func stringErrors(lines []string) []error {
	var errs []error
	for _, l := range lines {
		errs = append(errs, fmt.Errorf("%s", l))
	}
	return errs
}

// namedSources lists, over every variant of a module, the sources Soong
// compiles and the init scripts it installs, relative to the checkout.
func namedSources(ctx *android.TestContext, name string) []string {
	var paths []string
	for _, variant := range ctx.ModuleVariantsForTests(name) {
		module := ctx.ModuleForTests(name, variant).Module()
		for _, p := range module.BuildParamsForTests() {
			if p.Rule.String() != "android/soong/cc.cc" {
				continue
			}
			if p.Input != nil {
				paths = append(paths, p.Input.String())
			}
			for _, in := range p.Inputs {
				paths = append(paths, in.String())
			}
		}
		for _, rc := range module.InitRc() {
			paths = append(paths, rc.String())
		}
	}
	return uniqueSorted(paths)
}

// compiledSources lists the C++ sources Soong compiles for the modules.
func compiledSources(ctx *android.TestContext, names []string) []string {
	var paths []string
	for _, name := range names {
		for _, p := range namedSources(ctx, name) {
			if strings.HasSuffix(p, ".cpp") {
				paths = append(paths, p)
			}
		}
	}
	return uniqueSorted(paths)
}

func uniqueSorted(in []string) []string {
	seen := map[string]bool{}
	var out []string
	for _, s := range in {
		if !seen[s] {
			seen[s] = true
			out = append(out, s)
		}
	}
	sort.Strings(out)
	return out
}

// cmakeCompile is what CMake compiles for its targets: the sources relative
// to the checkout and each target's compile command.
type cmakeCompile struct {
	sources  map[string][]string // target -> sources
	commands map[string][]string // target -> one compile command, split
}

var targetOfObject = regexp.MustCompile(`-o \S*CMakeFiles/([^/ ]+)\.dir/`)

// cmakeSources configures the CMake build (tests on, benchmarks off) in a
// temporary directory and reads its compile_commands.json.
func cmakeSources(t *testing.T) cmakeCompile {
	dir, err := ioutil.TempDir("", "vorta_cmake_sources")
	if err != nil {
		t.Fatal(err)
	}
	defer os.RemoveAll(dir)
	// Soong empties the process environment when it loads and keeps only
	// PATH for its test configurations; CMake needs nothing more.
	path := android.TestConfig(buildDir, nil, "", nil).Getenv("PATH")
	cmake, err := lookPath("cmake", path)
	if err != nil {
		t.Fatal(err)
	}
	cmd := exec.Command(cmake, "-S", top, "-B", dir, "-DCMAKE_EXPORT_COMPILE_COMMANDS=ON",
		"-DVORTA_TESTS=ON", "-DVORTA_BENCH=OFF")
	cmd.Env = []string{"PATH=" + path}
	if out, err := cmd.CombinedOutput(); err != nil {
		t.Fatalf("configuring the CMake build: %v\n%s", err, out)
	}
	var entries []struct {
		File    string `json:"file"`
		Command string `json:"command"`
	}
	if err := json.Unmarshal([]byte(readFile(t, filepath.Join(dir, "compile_commands.json"))), &entries); err != nil {
		t.Fatalf("reading compile_commands.json: %v", err)
	}
	result := cmakeCompile{sources: map[string][]string{}, commands: map[string][]string{}}
	for _, e := range entries {
		m := targetOfObject.FindStringSubmatch(e.Command)
		if m == nil {
			t.Fatalf("no target in compile command %q", e.Command)
		}
		rel, err := filepath.Rel(top, e.File)
		if err != nil || strings.HasPrefix(rel, "..") {
			t.Fatalf("source %q is outside the checkout", e.File)
		}
		result.sources[m[1]] = append(result.sources[m[1]], rel)
		result.commands[m[1]] = strings.Fields(e.Command)
	}
	return result
}

// lookPath finds a program in the directories of `path`.
func lookPath(program, path string) (string, error) {
	for _, dir := range filepath.SplitList(path) {
		p := filepath.Join(dir, program)
		if info, err := os.Stat(p); err == nil && info.Mode().IsRegular() && info.Mode()&0111 != 0 {
			return p, nil
		}
	}
	return "", fmt.Errorf("%s is not in PATH (%s)", program, path)
}

// difference lists what is in a and not in b.
func difference(a, b []string) []string {
	inB := map[string]bool{}
	for _, s := range b {
		inB[s] = true
	}
	var out []string
	for _, s := range a {
		if !inB[s] {
			out = append(out, s)
		}
	}
	return out
}

func TestSoongAcceptsAndroidBp(t *testing.T) {
	loadAndroidBp(t)
}

func TestSoongAndCMakeCompileTheSameSources(t *testing.T) {
	ctx := loadAndroidBp(t)
	cm := cmakeSources(t)

	for _, pair := range sameSources {
		var cmake []string
		for _, target := range pair.cmake {
			if len(cm.sources[target]) == 0 {
				t.Fatalf("CMake compiles nothing for target %s", target)
			}
			cmake = append(cmake, cm.sources[target]...)
		}
		cmake = uniqueSorted(cmake)
		var expected, leftOut []string
		for _, s := range cmake {
			if strings.HasSuffix(s, linuxOnlySuffix) {
				leftOut = append(leftOut, s)
			} else if _, ok := leftOutOfDeviceTests[s]; ok {
				leftOut = append(leftOut, s)
			} else {
				expected = append(expected, s)
			}
		}
		soong := compiledSources(ctx, pair.soong)
		for _, s := range difference(expected, soong) {
			t.Errorf("%s is compiled into %v by CMake but not into %v by Android.bp", s, pair.cmake, pair.soong)
		}
		for _, s := range difference(soong, expected) {
			if strings.HasSuffix(s, linuxOnlySuffix) {
				t.Errorf("%s exists only for Linux but Android.bp compiles it into %v", s, pair.soong)
			} else {
				t.Errorf("%s is compiled into %v by Android.bp but not into %v by CMake", s, pair.soong, pair.cmake)
			}
		}
		for _, s := range leftOut {
			t.Logf("left out of %v: %s", pair.soong, s)
		}
	}

	// A stale entry in the left-out table would hide nothing today but
	// would silently keep a future file of that name out.
	allCMake := []string{}
	for _, srcs := range cm.sources {
		allCMake = append(allCMake, srcs...)
	}
	for s := range leftOutOfDeviceTests {
		if len(difference([]string{s}, allCMake)) > 0 {
			t.Errorf("%s is in the left-out table but CMake compiles no such file", s)
		}
	}
}

// The warning and definition flags CMake gives the tool's own code must
// reach Soong's compile of the same code.
func TestSoongUsesCMakesWarningFlags(t *testing.T) {
	ctx := loadAndroidBp(t)
	cm := cmakeSources(t)
	var want []string
	for _, library := range productLibraries {
		for _, f := range cm.commands[library] {
			if strings.HasPrefix(f, "-W") || strings.HasPrefix(f, "-D") {
				want = append(want, f)
			}
		}
	}
	want = uniqueSorted(want)
	if len(want) == 0 {
		t.Fatal("no -W or -D flag in CMake's compile of the tool's libraries")
	}
	for _, name := range []string{"libvorta_core", "vorta"} {
		for _, variant := range ctx.ModuleVariantsForTests(name) {
			module := ctx.ModuleForTests(name, variant).Module()
			have := append(stringListProperty(module, "Cflags"), stringListProperty(module, "Cppflags")...)
			for _, f := range difference(want, have) {
				t.Errorf("CMake compiles the tool's libraries with %s, Android.bp's %s (%s) does not", f, name, variant)
			}
		}
	}
}

// stringListProperty gathers a module's []string property of that field
// name from all its property structs, after defaults have been applied.
func stringListProperty(module android.Module, field string) []string {
	var out []string
	for _, props := range module.GetProperties() {
		v := reflect.ValueOf(props)
		for v.Kind() == reflect.Ptr || v.Kind() == reflect.Interface {
			v = v.Elem()
		}
		if v.Kind() != reflect.Struct {
			continue
		}
		f := v.FieldByName(field)
		if f.IsValid() {
			if list, ok := f.Interface().([]string); ok {
				out = append(out, list...)
			}
		}
	}
	return out
}

// The options init knows for a service, as of the platforms the tool is
// built for; a misspelt one makes init skip the line.
var initServiceOptions = map[string]bool{
	"capabilities": true, "class": true, "console": true, "critical": true, "disabled": true,
	"enter_namespace": true, "file": true, "group": true, "interface": true, "ioprio": true,
	"keycodes": true, "memcg.limit_in_bytes": true, "memcg.limit_percent": true,
	"memcg.limit_property": true, "memcg.soft_limit_in_bytes": true, "memcg.swappiness": true,
	"namespace": true, "oneshot": true, "onrestart": true, "oom_score_adjust": true,
	"override": true, "priority": true, "reboot_on_failure": true, "restart_period": true,
	"rlimit": true, "seclabel": true, "setenv": true, "shutdown": true, "sigstop": true,
	"socket": true, "stdio_to_kmsg": true, "task_profiles": true, "timeout_period": true,
	"updatable": true, "user": true, "writepid": true,
}

// The init script starts the binary where Soong installs it, and its
// service section uses only options init knows.
func TestInitScriptStartsTheInstalledBinary(t *testing.T) {
	ctx := loadAndroidBp(t)
	var installed []string
	for _, variant := range ctx.ModuleVariantsForTests("vorta") {
		for _, p := range ctx.ModuleForTests("vorta", variant).Module().FilesToInstall() {
			s := p.String()
			if i := strings.Index(s, "/system/bin/"); i >= 0 {
				installed = append(installed, s[i:])
			}
		}
	}
	if len(installed) == 0 {
		t.Fatal("Soong installs vorta nowhere in /system/bin")
	}

	var services int
	inService := false
	for n, line := range strings.Split(readFile(t, filepath.Join(top, "vorta.rc")), "\n") {
		fields := strings.Fields(line)
		if len(fields) == 0 || strings.HasPrefix(fields[0], "#") {
			continue
		}
		indented := line[0] == ' ' || line[0] == '\t'
		switch {
		case !indented && fields[0] == "service":
			services++
			inService = true
			if len(fields) < 3 || fields[1] != "vorta" {
				t.Errorf("vorta.rc:%d: want `service vorta <path> ...`, have %q", n+1, line)
				continue
			}
			found := false
			for _, p := range installed {
				found = found || p == fields[2]
			}
			if !found {
				t.Errorf("vorta.rc:%d: starts %s, but Soong installs the binary as %v", n+1, fields[2], installed)
			}
		case !indented:
			inService = fields[0] == "service"
		case inService && !initServiceOptions[fields[0]]:
			t.Errorf("vorta.rc:%d: %q is no service option init knows", n+1, fields[0])
		}
	}
	if services != 1 {
		t.Errorf("vorta.rc defines %d services, want 1", services)
	}
}
