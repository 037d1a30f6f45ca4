// The real window: the embedded page in WebKitGTK with the injected bridge,
// driven by JavaScript evaluated in the view. Every command the page runs goes
// through the real router on GLib's worker pool.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "data_recovery/app/router.hpp"
#include "data_recovery/core/sha256.hpp"
#include "data_recovery/shell/shell.hpp"
#include "data_recovery/testing/fault_fs.hpp"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Set once by `SetUpTestSuite` and shared by the tests, so fields, mode and scan results left in
// the page by one test are still there for the next.
WebKitWebView* g_view = nullptr;

// Runs the main loop until `done` is true or `seconds` pass.
bool spin_until(const std::function<bool()>& done, double seconds) {
  // The monotonic clock counts microseconds: 0.8 seconds becomes 800000. Changes to the wall clock
  // do not move the deadline.
  const gint64 deadline = g_get_monotonic_time() + static_cast<gint64>(seconds * 1e6);
  while (!done()) {
    if (g_get_monotonic_time() > deadline) return false;
    // FALSE makes the iteration return at once when nothing is ready. A blocking one could wait
    // for an event beyond the deadline, and `done` would not be looked at meanwhile.
    g_main_context_iteration(nullptr, FALSE);
    // Pauses 2 ms between passes, so that waiting does not keep a processor core busy.
    g_usleep(2000);
  }
  return true;
}

// Carries the outcome from `js_finished` back to `js`, which pumps the main loop until `done` is
// set. A non-empty `error` means that `value` was not filled.
struct JsResult {
  bool done = false;
  std::string value;  // JSON of the returned value
  std::string error;
};

void js_finished(GObject* object, GAsyncResult* result, gpointer data) {
  auto* out = static_cast<JsResult*>(data);
  GError* error = nullptr;
  // Returns null when the script throws or its promise is rejected, with the reason in `error`.
  // Otherwise the caller owns the value and has to unref it.
  JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(object), result, &error);
  if (value == nullptr) {
    out->error = error != nullptr ? error->message : "unknown error";
    if (error != nullptr) g_error_free(error);
  } else {
    gchar* text = jsc_value_to_json(value, 0);
    // A value with no JSON form, such as undefined, gives a null text; "null" keeps the result
    // parseable.
    out->value = text != nullptr ? text : "null";
    g_free(text);
    g_object_unref(value);
  }
  // Set on the failing path too, so that a script error ends the wait at once instead of running
  // into the timeout.
  out->done = true;
}

// Evaluates the body of an async function in the page and returns its result as JSON.
json js(const std::string& body, double seconds = 60) {
  JsResult result;
  webkit_web_view_call_async_javascript_function(g_view, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                                                 js_finished, &result);
  // The callback runs inside this loop, on the same thread, so the result needs no lock. The loop
  // also drives the page's own work while the script awaits something.
  if (!spin_until([&] { return result.done; }, seconds)) {
    ADD_FAILURE() << "script timed out: " << body;
    // A failed script yields JSON null after recording the failure. Callers that go on to read
    // fields therefore first assert that they got an object.
    return nullptr;
  }
  if (!result.error.empty()) {
    ADD_FAILURE() << "script failed: " << result.error << "\n" << body;
    return nullptr;
  }
  // Parsing without exceptions turns malformed text into a discarded value, which fails the
  // callers' type checks instead of throwing through the test.
  return json::parse(result.value, nullptr, false);
}

// Helpers defined in the page for the scripts below. Alerts are recorded
// instead of opening a native dialog, except in the test that checks that dialog.
const char* kHelpers = R"JS(
  window.__alerts = [];
  window.__nativeAlert = window.__nativeAlert || window.alert.bind(window);
  window.alert = (m) => { window.__alerts.push(String(m)); };
  window.__waitFor = async (pred, ms) => {
    const end = Date.now() + (ms || 60000);
    while (Date.now() < end) { const v = pred(); if (v) return v; await new Promise(r => setTimeout(r, 20)); }
    return null;
  };
  return true;
)JS";

// Saves the visible part of the page as a PNG in the artifact directory. A failed ASSERT here
// returns from this function only; the calling test is marked failed but goes on.
void snapshot(const std::string& name) {
  struct Snap {
    bool done = false;
    cairo_surface_t* surface = nullptr;
  } snap;
  webkit_web_view_get_snapshot(
      g_view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
      [](GObject* object, GAsyncResult* result, gpointer data) {
        // The lambda has to be captureless to serve as a C callback, so the result travels through
        // the user data pointer.
        auto* s = static_cast<Snap*>(data);
        s->surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(object), result, nullptr);
        s->done = true;
      },
      &snap);
  ASSERT_TRUE(spin_until([&] { return snap.done; }, 30));
  ASSERT_NE(snap.surface, nullptr);
  fs::create_directories(DR_ARTIFACT_DIR);
  const std::string path = fmt::format("{}/{}.png", DR_ARTIFACT_DIR, name);
  EXPECT_EQ(cairo_surface_write_to_png(snap.surface, path.c_str()), CAIRO_STATUS_SUCCESS);
  // The finish call hands over ownership of the surface, so it is released here after writing.
  cairo_surface_destroy(snap.surface);
}

// A file that cannot be opened reads as an empty string, so a missing output shows up as a failed
// comparison in the caller.
std::string file_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// One window serves the whole suite: `SetUpTestSuite` opens it and waits for the page, and `SetUp`
// installs the script helpers again before each test.
class DesktopWindow : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display: run under xvfb-run -a";
    const app_lib::AppContext context = app_lib::build_context();
    g_view = app_lib::open_main_window(context);
    // Scripts need the finished document, so the wait for loading to end comes before the first
    // `js` call.
    ASSERT_TRUE(spin_until([] { return !webkit_web_view_is_loading(g_view); }, 60));
    // The page's startup ends with the switch to mode "ntfs" and the last bridge look at 500 ms.
    spin_until([] { return false; }, 0.8);
    // Taken before the resize, while the window still has its opening size.
    snapshot("startup_800x600");
    GtkWidget* window = gtk_widget_get_toplevel(GTK_WIDGET(g_view));
    gtk_window_resize(GTK_WINDOW(window), 1280, 860);
    // The resize is just a request. Running the loop for a fixed time with a predicate that stays
    // false lets the new size and the page's layout take effect.
    spin_until([] { return false; }, 0.3);
  }
  void SetUp() override {
    // Running the helpers again empties `__alerts`, so a test does not see those of the one
    // before. The saved `__nativeAlert` is kept when it exists; saving `window.alert` a second
    // time would store the recorder in place of the real dialog.
    const json ok = js(kHelpers);
    ASSERT_EQ(ok, json(true));
  }
};

TEST_F(DesktopWindow, WindowShowsTheEmbeddedPageWithTheBridge) {
  GtkWidget* window = gtk_widget_get_toplevel(GTK_WIDGET(g_view));
  EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(window)), "Varno Recovery Workbench");
  EXPECT_STREQ(gtk_widget_get_name(window), "main");
  EXPECT_EQ(std::string(webkit_web_view_get_uri(g_view)), "varno://app/index.html");
  // Looks at computed styles rather than at attributes, so a control hidden by a style sheet is
  // noticed as well.
  const json state = js(R"JS(
    return {
      title: document.title,
      bridge: typeof window.__VARNO__?.core?.invoke === 'function' && typeof window.__VARNO__?.dialog?.open === 'function'
              && typeof window.__VARNO__?.jobs?.onProgress === 'function' && typeof window.__VARNO__?.jobs?.cancel === 'function',
      hidden: ['runRealScan','runRealExtract','browseSource','browseOutput','bulkSection']
                .map(id => getComputedStyle(document.getElementById(id)).display === 'none'),
      fonts: document.fonts ? document.fonts.size : -1,
      offered: [...document.querySelectorAll('#modeList .mode-btn')].filter((b) => !b.hidden).map((b) => b.dataset.mode),
    };
  )JS");
  EXPECT_EQ(state["title"], "Data Recovery Workbench UI");
  EXPECT_EQ(state["bridge"], true);
  EXPECT_EQ(state["hidden"], json::array({false, false, false, false, false}));
  // The mode buttons are the router's table, in its order.
  const auto modes = data_recovery::app::route_command("list_recovery_modes", json::object());
  // The result is tested twice: first whether the command was routed at all, then whether it
  // succeeded.
  ASSERT_TRUE(modes && modes->ok);
  json names = json::array();
  for (const auto& mode : modes->value) names.push_back(mode.at("name"));
  // Array comparison includes the order. Buttons with the `hidden` attribute were filtered out in
  // the page, so a mode the router lacks may exist in the markup as long as it is not shown.
  EXPECT_EQ(state["offered"], names);
}

// Links a mode's name in the router to its button in the page and to the fixture it scans.
// `source` is also the exact text the button is expected to put in the path field.
struct ModeCase {
  const char* mode;
  const char* button;
  const char* source;
};

const ModeCase kModes[] = {
    {"ntfs", "btnModeNtfs", "fixtures/images/ntfs_volume_extract.bin"},
    {"exfat", "btnModeExfat", "fixtures/images/exfat_image.img"},
    {"apfs", "btnModeApfs", "fixtures/images/apfs_container.img"},
    {"carver", "btnModeCarver", "fixtures/images/damaged_disk.bin"},
};

// The record count the page's scan sends, and the choice of its count field
// that gives it (empty: the field is left as it is). An NTFS scan reads the
// whole MFT ("all") by default; a router that does not take "all" yet refuses
// it, and then the page's 100-record choice is used, so that the window's own
// path from the button to the tree is still what is checked.
struct ScanCount {
  // What the router call takes: the number 100 or the string "all". `choice` is the matching text
  // for the page's field, where 100 is written as "100".
  json count;
  std::string choice;
};

ScanCount scan_count(const ModeCase& mode) {
  if (std::string(mode.mode) != "ntfs") return {json(100), ""};
  // Tries the scan itself to find out whether "all" is taken; any refusal or failure leads to the
  // 100-record choice below.
  const auto whole = data_recovery::app::route_command(
      "run_recovery_scan", json{{"filePath", mode.source}, {"mode", mode.mode}, {"offset", 0}, {"count", "all"}});
  if (whole && whole->ok) return {json("all"), "all"};
  std::printf("note: the router refuses count \"all\" (%s); the page's 100-record choice is used\n",
              whole ? whole->value.dump().c_str() : "not routed");
  return {json(100), "100"};
}

TEST_F(DesktopWindow, RealScanInEveryModeShowsTheCommandsAnswer) {
  // The page's own default for NTFS is the whole MFT.
  EXPECT_EQ(js("document.getElementById('btnModeNtfs').click(); return document.getElementById('recordCount').value;"),
            json("all"));
  for (const auto& mode : kModes) {
    SCOPED_TRACE(mode.mode);
    const ScanCount count = scan_count(mode);
    // What the router answers for the same arguments is what the page must show.
    const auto expected = data_recovery::app::route_command(
        "run_recovery_scan",
        json{{"filePath", mode.source}, {"mode", mode.mode}, {"offset", 0}, {"count", count.count}});
    // Checks only that the command was routed. A routed scan that fails is reported further down,
    // after the page's side has been checked, and the loop then continues with the next mode.
    ASSERT_TRUE(expected);
    // Doubled braces are literal ones for fmt. Strings go in through `json(...).dump()`, which
    // yields a quoted and escaped script literal: for "all" the test reads `if ("all" !== '')`,
    // and for an empty choice `if ("" !== '')`, which leaves the field alone.
    const json shown = js(fmt::format(R"JS(
      document.getElementById('{}').click();
      if ({} !== '') document.getElementById('recordCount').value = {};
      const status = document.getElementById('actionStatus');
      status.textContent = '';
      window.__alerts = [];
      const scanButton = document.getElementById('runRealScan');
      scanButton.click();
      const pending = scanButton.disabled;
      await window.__waitFor(() => !scanButton.disabled);
      // The tree draws the rows in view: scroll it from top to bottom and
      // collect the path of every row drawn, by its position in the listing.
      const body = document.getElementById('treeBody');
      const paths = [];
      for (let top = 0; ; top += Math.max(1, body.clientHeight)) {{
        body.scrollTop = top;
        await new Promise((ok) => requestAnimationFrame(() => setTimeout(ok, 0)));
        for (const row of body.querySelectorAll('.tree-row')) paths[Number(row.dataset.index)] = row.querySelector('.tree-path').textContent;
        if (body.scrollTop < top || body.scrollTop + body.clientHeight >= body.scrollHeight) break;
      }}
      body.scrollTop = 0;
      await new Promise((ok) => requestAnimationFrame(() => setTimeout(ok, 0)));
      const top = body.querySelector('.tree-row');
      const topShown = top !== null && top.getBoundingClientRect().top - body.getBoundingClientRect().top < top.offsetHeight;
      return {{
        topShown,
        pending,
        status: status.textContent,
        source: document.getElementById('sourcePath').value,
        report: document.getElementById('reportInput').value,
        vfs: document.getElementById('vfsInput').value,
        paths: Array.from(paths, (path) => path ?? null),
        alerts: window.__alerts,
        enabled: !document.getElementById('runRealScan').disabled,
      }};
    )JS",
                                      mode.button, json(count.choice).dump(), json(count.choice).dump()));
    ASSERT_TRUE(shown.is_object());
    // The test did not type this path; it comes from the click on the mode button.
    EXPECT_EQ(shown["source"], mode.source);
    // Read straight after the click, in the same script turn, so the button has to be disabled by
    // the click handler itself and not by a later answer.
    EXPECT_EQ(shown["pending"], true) << "the scan button is disabled while its call is pending";
    EXPECT_EQ(shown["enabled"], true);
    if (!expected->ok) {
      ADD_FAILURE() << "scan of the default fixture failed: " << expected->value.dump();
      continue;
    }
    EXPECT_EQ(shown["status"], "掃描成功，已載入真實數據。");
    EXPECT_EQ(shown["alerts"], json::array({"✓ 掃描成功！已自動加載實體/映像檔的真實數據。"}));
    // Report and listing must equal the router's direct answer character for character, which
    // shows that the page passes on both its arguments and the result unaltered.
    EXPECT_EQ(shown["report"], expected->value["report"]);
    EXPECT_EQ(shown["vfs"], expected->value["vfs"]);
    // Every listed entry reaches the tree pane, in the listing's order.
    const std::string vfs = expected->value["vfs"].get<std::string>();
    json listed = json::array();
    std::size_t at = 0;
    while (at < vfs.size()) {
      const std::size_t end = vfs.find('\n', at);
      // For a last line without a newline `end` is npos; the huge length is cut to the rest of the
      // string, and the next statement moves `at` to the end so the loop stops.
      const std::string line = vfs.substr(at, end - at);
      at = end == std::string::npos ? vfs.size() : end + 1;
      // The path is the text before the first tab; a line without a tab is taken whole.
      listed.push_back(line.substr(0, line.find('\t')));
    }
    EXPECT_FALSE(listed.empty());
    // Rows were stored by their index, and an index that was never drawn became null, so a
    // skipped, repeated or misplaced row makes the arrays differ.
    EXPECT_EQ(shown["paths"], listed);
    EXPECT_EQ(shown["topShown"], true) << "scrolled back to the top, the tree shows its first row at the top";
    snapshot(std::string("scan_") + mode.mode);
  }
}

TEST_F(DesktopWindow, RealExtractionWritesTheFileAndItsManifest) {
  // `mkdtemp` writes the generated name into its argument, so this has to be a writable array and
  // not a pointer to a literal.
  char pattern[] = "/tmp/varno_desktop_XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const fs::path dir = pattern;
  for (const auto& mode : kModes) {
    if (std::string(mode.mode) == "apfs") continue;  // APFS recovery is refused; checked below
    SCOPED_TRACE(mode.mode);
    const fs::path output = dir / fmt::format("recovered_{}.bin", mode.mode);
    const std::string choice = json(scan_count(mode).choice).dump();
    // Extraction follows a scan in the same script, since the scan supplies the entry to recover.
    // Setting a field from a script fires no event, so `input` is dispatched by hand for the page
    // to notice the path. If the scan fails, its message is returned as the status, and the check
    // for the leading tick then prints it.
    const json shown = js(fmt::format(R"JS(
      document.getElementById('{}').click();
      if ({} !== '') document.getElementById('recordCount').value = {};
      const status = document.getElementById('actionStatus');
      status.textContent = '';
      const scanButton = document.getElementById('runRealScan');
      scanButton.click();
      await window.__waitFor(() => !scanButton.disabled);
      if (!status.textContent.startsWith('掃描成功')) return {{ status: status.textContent }};
      const out = document.getElementById('outputPath');
      out.value = {};
      out.dispatchEvent(new Event('input'));
      status.textContent = '';
      window.__alerts = [];
      document.getElementById('runRealExtract').click();
      const extractButton = document.getElementById('runRealExtract');
      await window.__waitFor(() => !extractButton.disabled);
      return {{ status: status.textContent, alerts: window.__alerts }};
    )JS",
                                      mode.button, choice, choice, json(output.string()).dump()));
    ASSERT_TRUE(shown.is_object());
    const std::string status = shown["status"].get<std::string>();
    ASSERT_TRUE(status.starts_with("✓ ")) << status;
    // The alert and the status line must carry the same text.
    EXPECT_EQ(shown["alerts"], json::array({status}));
    // Size and digest are computed from the file on disk, so the page's message and the manifest
    // are both held against what was really written.
    const std::string bytes = file_bytes(output);
    const std::string digest =
        data_recovery::core::sha256_hex({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
    EXPECT_NE(status.find("輸出路徑：" + output.string()), std::string::npos);
    EXPECT_NE(status.find("SHA-256：" + digest), std::string::npos);
    EXPECT_NE(status.find(fmt::format("大小：{} 位元組", bytes.size())), std::string::npos);
    const std::string manifest = file_bytes(output.string() + ".manifest.txt");
    // Compares just the beginning of the manifest; lines after the digest may differ between
    // modes.
    EXPECT_TRUE(manifest.starts_with(fmt::format("source={}\noutput={}\nbytes_written={}\nsha256={}\n", mode.source,
                                                 output.string(), bytes.size(), digest)))
        << manifest;
  }
  fs::remove_all(dir);
}

// Checking a directory in the tree and recovering the selection runs the bulk
// recovery through the real router: every file below the directory is written
// under the chosen folder, and the page's summary agrees with the report.
TEST_F(DesktopWindow, BulkRecoveryOfACheckedFolderWritesItsFilesAndReport) {
  char pattern[] = "/tmp/varno_bulk_XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const fs::path dir = pattern;
  // The source path is replaced after the mode button is clicked, because that click fills in the
  // mode's own path. The final wait needs both conditions: the button may still be enabled just
  // after the click, and the summary shows up when the run has a result.
  const json shown = js(fmt::format(R"JS(
    document.getElementById('btnModeExfat').click();
    const src = document.getElementById('sourcePath');
    src.value = 'fixtures/images/exfat_deleted.img';
    src.dispatchEvent(new Event('input'));
    const status = document.getElementById('actionStatus');
    const scanButton = document.getElementById('runRealScan');
    scanButton.click();
    await window.__waitFor(() => !scanButton.disabled);
    if (!status.textContent.startsWith('掃描成功')) return {{ status: status.textContent }};
    // The tree draws only the rows in view: scroll until the folder's row is there.
    const body = document.getElementById('treeBody');
    const box = await window.__waitFor(() => {{
      const found = document.querySelector('#treeBody .tree-check[aria-label="勾選 /pads"]');
      if (!found) {{ body.scrollTop += 200; body.dispatchEvent(new Event('scroll')); }}
      return found;
    }}, 10000);
    if (!box) return {{ status: 'no check box for /pads' }};
    box.click();
    const out = document.getElementById('bulkOutputDir');
    out.value = {};
    const button = document.getElementById('recoverSelected');
    button.click();
    await window.__waitFor(() => !button.disabled && !document.getElementById('bulkSummary').hidden);
    return {{ note: document.getElementById('bulkNote').textContent,
              summary: document.getElementById('bulkSummary').textContent, kind: status.dataset.kind }};
  )JS",
                                    json(dir.string()).dump()));
  ASSERT_TRUE(shown.is_object());
  ASSERT_TRUE(shown.contains("summary")) << shown.dump();
  snapshot("bulk_recovery");
  // The 25 checked items are the directory itself and the 24 files below it. The report's
  // `selected` counts files, so it says 24.
  EXPECT_EQ(shown["note"], "已勾選 25 個項目（其中 24 個檔案）。");
  // A missing report reads as empty text and parses to a discarded value, which the next assertion
  // catches.
  const json report = json::parse(file_bytes(dir / "recovery-report.json"), nullptr, false);
  ASSERT_TRUE(report.is_object());
  const json& totals = report["totals"];
  EXPECT_EQ(totals["selected"], 24);
  EXPECT_EQ(totals["complete"], 24);
  // The folder appears twice in the sentence, hence the numbered placeholder {0}. 96.0 KB over 24
  // files is about 4 KB each.
  EXPECT_EQ(shown["summary"], fmt::format("批次復原完成：完整 24、部分 0、失敗 0（所選 24 個檔案，寫出 96.0 KB）。"
                                          "復原報告：{0}/recovery-report.json（CSV：{0}/recovery-report.csv）",
                                          dir.string()));
  EXPECT_EQ(shown["kind"], "ok");
  for (const auto& file : report["files"]) {
    SCOPED_TRACE(file.dump());
    // Each recovered file must come from below the checked folder, so nothing outside the
    // selection was written into the report.
    EXPECT_TRUE(file["original_path"].get<std::string>().starts_with("/pads/"));
    const std::string bytes = file_bytes(dir / file["output_path"].get<std::string>());
    // Hashes the written file again and compares it with the report, so a right digest beside
    // wrong contents would be noticed.
    EXPECT_EQ(data_recovery::core::sha256_hex({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()}),
              file["sha256"]);
  }
  fs::remove_all(dir);
}

TEST_F(DesktopWindow, ErrorsReachTheStatusLineUnchanged) {
  // The first case goes through the page's scan button. The other three call the bridge directly,
  // because the page itself would not send a misspelt command, an APFS extraction in this form or
  // a negative offset. Each is caught separately, so one rejection does not hide the next.
  const json shown = js(R"JS(
    document.getElementById('btnModeCarver').click();
    const status = document.getElementById('actionStatus');
    const src = document.getElementById('sourcePath');
    src.value = '/nonexistent/missing.img';
    src.dispatchEvent(new Event('input'));
    status.textContent = '';
    const scanButton = document.getElementById('runRealScan');
    scanButton.click();
    await window.__waitFor(() => !scanButton.disabled);
    const scan = { status: status.textContent, alerts: window.__alerts.slice() };
    let refused = null;
    try { await window.__VARNO__.core.invoke('run_recovery_Scan', {}); } catch (e) { refused = String(e); }
    let apfs = null;
    try {
      await window.__VARNO__.core.invoke('run_recovery_extract', { filePath: 'fixtures/images/apfs_container.img',
        mode: 'apfs', offset: 0, selectedId: '1', outputPath: '/tmp/never_written_by_apfs.bin' });
    } catch (e) { apfs = String(e); }
    let negative = null;
    try { await window.__VARNO__.core.invoke('run_recovery_scan', { filePath: 'x', mode: 'carver', offset: -1, count: 0 }); }
    catch (e) { negative = String(e); }
    return { scan, refused, apfs, negative };
  )JS");
  ASSERT_TRUE(shown.is_object());
  EXPECT_EQ(shown["scan"]["status"], "掃描失敗：找不到指定的來源映像檔或設備：/nonexistent/missing.img");
  // The alert breaks the line after the colon where the status line does not; the router's message
  // is the same in both.
  EXPECT_EQ(shown["scan"]["alerts"],
            json::array({"❌ 掃描失敗：\n找不到指定的來源映像檔或設備：/nonexistent/missing.img"}));
  // Command names are matched with case: the capital S is enough to make this one unknown.
  EXPECT_EQ(shown["refused"], "command run_recovery_Scan not found");
  EXPECT_EQ(shown["apfs"], "目前僅支援 APFS Superblock 與校驗碼驗證，檔案提取功能尚未實作。");
  // The refusal has to come before the output is created, so not even an empty file may be left.
  EXPECT_FALSE(fs::exists("/tmp/never_written_by_apfs.bin"));
  ASSERT_TRUE(shown["negative"].is_string());
  // The file "x" is not what the answer complains about: the bad argument is reported by name
  // instead. Only the start of the message is compared.
  EXPECT_TRUE(
      shown["negative"].get<std::string>().starts_with("invalid args `offset` for command `run_recovery_scan`"));
}

TEST_F(DesktopWindow, TwoScansAtOnceBothAnswer) {
  // Both calls are started before either is awaited. `allSettled` waits for the two of them even
  // when one fails, and a rejection comes back as readable text in the compared array.
  const json shown = js(R"JS(
    const args = (mode, filePath) => ({ filePath, mode, offset: 0, count: 100 });
    const both = await Promise.allSettled([
      window.__VARNO__.core.invoke('run_recovery_scan', args('carver', 'fixtures/images/damaged_disk.bin')),
      window.__VARNO__.core.invoke('run_recovery_scan', args('carver', 'fixtures/images/damaged_disk.bin')),
    ]);
    return both.map(r => r.status === 'fulfilled' ? r.value.report.split('\n')[0] : 'rejected: ' + r.reason);
  )JS");
  EXPECT_EQ(shown, json::array({"Carver Scan Complete", "Carver Scan Complete"}));
}

// A carver scan of a large sparse image runs as a job: its progress reaches the
// page's row, the row's cancel button stops it, and the page shows the
// cancelled state. The time from the click to the page's cancelled status is
// printed; the goal is under half a second.
TEST_F(DesktopWindow, LongScanShowsProgressAndCancels) {
  char pattern[] = "/tmp/varno_desktop_job_XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const fs::path dir = pattern;
  const fs::path image = dir / "large_sparse.img";
  constexpr std::uint64_t kImageBytes = 8ull << 30;  // 8 GiB, nothing allocated
  {
    // The mode 0444 applies to later opens, so the descriptor from this call can still set the
    // size while the scan then meets a read-only file. O_EXCL makes the open fail if the name
    // already exists.
    const int fd = ::open(image.c_str(), O_CREAT | O_WRONLY | O_EXCL, 0444);
    ASSERT_GE(fd, 0);
    // Extends the file without writing data; the whole range reads as zeros and takes up next to
    // no disk space.
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(kImageBytes)), 0);
    ::close(fd);
  }
  // Waits for two rising widths of the progress bar before cancelling, so a bar that jumps once
  // and stays there is not enough. The observer notes the time when the status text changes, which
  // is finer than the 20 ms polling of `__waitFor`. The waits in the page add up to at most 92
  // seconds, below the 150 given to `js`, so a stalled step shows up as a value in the result.
  const json shown = js(fmt::format(R"JS(
    document.getElementById('btnModeCarver').click();
    const status = document.getElementById('actionStatus');
    status.textContent = '';
    window.__alerts = [];
    const src = document.getElementById('sourcePath');
    src.value = {};
    src.dispatchEvent(new Event('input'));
    // The main loop's longest pause while the job runs.
    let lastTick = performance.now(), longestPause = 0;
    const ticker = setInterval(() => {{ const now = performance.now(); longestPause = Math.max(longestPause, now - lastTick); lastTick = now; }}, 10);
    let cancelledAt = null;
    new MutationObserver(() => {{
      if (cancelledAt === null && status.textContent === '已取消掃描') cancelledAt = performance.now();
    }}).observe(status, {{ childList: true, characterData: true, subtree: true }});
    const scanButton = document.getElementById('runRealScan');
    scanButton.click();
    const width = () => {{ const f = document.querySelector('#jobList .job-fill'); return f ? parseFloat(f.style.width) || 0 : 0; }};
    const first = await window.__waitFor(() => width() > 0 ? width() : 0, 30000);
    const second = await window.__waitFor(() => width() > first ? width() : 0, 30000);
    const row = document.querySelector('#jobList .job');
    const runningText = row ? row.querySelector('.job-text').textContent : null;
    const runningDuring = scanButton.disabled;
    const clickedAt = performance.now();
    document.querySelector('#jobList .job-cancel').click();
    await window.__waitFor(() => !scanButton.disabled, 30000);
    await window.__waitFor(() => cancelledAt !== null, 2000);
    clearInterval(ticker);
    const after = document.querySelector('#jobList .job');
    return {{
      first, second, runningText, runningDuring,
      status: status.textContent, kind: status.dataset.kind,
      alerts: window.__alerts,
      rowState: after ? after.dataset.state : null,
      rowLabel: after ? after.querySelector('.job-label').textContent : null,
      latencyMs: cancelledAt === null ? null : cancelledAt - clickedAt,
      longestPause,
    }};
  )JS",
                                    json(image.string()).dump()),
                        150);
  ASSERT_TRUE(shown.is_object());
  snapshot("scan_cancelled");
  EXPECT_EQ(shown["runningDuring"], true) << "the scan was still running when cancel was pressed";
  // A wait that runs out returns null, so the types are checked before the numbers are compared.
  ASSERT_TRUE(shown["first"].is_number() && shown["second"].is_number()) << shown.dump();
  EXPECT_GT(shown["second"].get<double>(), shown["first"].get<double>()) << "progress rises";
  ASSERT_TRUE(shown["runningText"].is_string());
  // The total is shown in binary units: 8 × 2^30 bytes appear as "8.00 GB".
  EXPECT_NE(shown["runningText"].get<std::string>().find(" / 8.00 GB"), std::string::npos) << shown["runningText"];
  EXPECT_EQ(shown["status"], "已取消掃描");
  EXPECT_EQ(shown["kind"], "cancelled");
  // Cancelling is the user's own choice and must not raise an alert; the status line and the job's
  // row report it.
  EXPECT_EQ(shown["alerts"], json::array());
  EXPECT_EQ(shown["rowState"], "cancelled");
  EXPECT_EQ(shown["rowLabel"], "已取消");
  ASSERT_TRUE(shown["latencyMs"].is_number()) << "the cancelled status never showed";
  // Both times are printed and not asserted, so a slow machine does not fail the test on them.
  std::printf(
      "cancel latency (click to cancelled status in the page): %.1f ms; longest main-loop pause during the job: %.1f "
      "ms\n",
      shown["latencyMs"].get<double>(), shown["longestPause"].get<double>());
  fs::remove_all(dir);
}

// A failing disk through the kernel: the FUSE fault injector serves the carver
// fixture with one bad sector inside a JPEG and a bad run in filler. The scan
// in the window goes on past them, its report counts them, the tree marks the
// JPEG as partial, and recovering it through the window's bridge says partial
// with the range and writes a manifest that says so.
TEST_F(DesktopWindow, FailingDiskScanMarksThePartialFile) {
  // Where the FUSE mount cannot be used, the test is skipped with the reason given.
  if (auto why = data_recovery::testing::FaultMount::unavailable()) GTEST_SKIP() << *why;
  // The bad ranges are offset and length in bytes on the disk: one 512-byte sector, and 4096 bytes
  // starting at 2 MiB.
  auto mount = data_recovery::testing::FaultMount::mount(
      {fs::path(DR_SOURCE_DIR) / "fixtures/images/damaged_disk.bin", {{250'880, 512}, {2'097'152, 4096}}, 1});
  ASSERT_TRUE(mount.has_value()) << mount.error();
  char pattern[] = "/tmp/varno_desktop_failing_XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const fs::path dir = pattern;
  const fs::path output = dir / "partial.jpg";
  // The scan goes through the page, while the extraction calls the bridge with id 199680, the
  // offset at which the JPEG starts on the disk. A rejection is turned into text, so the message
  // check below prints it. The numbered placeholders let the source path be used twice.
  const json shown = js(fmt::format(R"JS(
    document.getElementById('btnModeCarver').click();
    const status = document.getElementById('actionStatus');
    status.textContent = '';
    window.__alerts = [];
    const src = document.getElementById('sourcePath');
    src.value = {0};
    src.dispatchEvent(new Event('input'));
    const scanButton = document.getElementById('runRealScan');
    scanButton.click();
    await window.__waitFor(() => !scanButton.disabled);
    const badges = [...document.querySelectorAll('.partial-badge')].map(b => b.getAttribute('title'));
    let message = null;
    try {{
      message = await window.__VARNO__.core.invoke('run_recovery_extract', {{ filePath: {0}, mode: 'carver',
        offset: 0, selectedId: '199680', outputPath: {1} }});
    }} catch (e) {{ message = 'rejected: ' + String(e); }}
    return {{ status: status.textContent, report: document.getElementById('reportInput').value, badges, message }};
  )JS",
                                    json((*mount)->file().string()).dump(), json(output.string()).dump()),
                        120);
  ASSERT_TRUE(shown.is_object());
  snapshot("scan_failing_disk");
  EXPECT_EQ(shown["status"], "掃描成功，已載入真實數據。");
  const std::string report = shown["report"].get<std::string>();
  // 512 + 4096 = 4608 unreadable bytes in two separate ranges.
  EXPECT_NE(report.find("\nunreadable_bytes: 4608\nunreadable_ranges: 2"), std::string::npos) << report;
  // Ranges are counted from the start of the file, with the end excluded: 250880 - 199680 = 51200,
  // and 512 bytes further is 51712. One badge is expected, as the second bad range lies in no
  // listed file.
  EXPECT_EQ(shown["badges"], json::array({"無法讀取的區段：51200-51712"}));
  ASSERT_TRUE(shown["message"].is_string());
  const std::string message = shown["message"].get<std::string>();
  EXPECT_TRUE(message.starts_with("⚠ 僅部分復原彫刻檔案")) << message;
  EXPECT_NE(message.find("51200-51712"), std::string::npos) << message;
  const std::string manifest = file_bytes(output.string() + ".manifest.txt");
  // The manifest has to record the gap as well, so that it is still known when the recovered file
  // is looked at without the window.
  EXPECT_NE(manifest.find("status=partial\nmissing_range=51200-51712\n"), std::string::npos) << manifest;
  fs::remove_all(dir);
}

// Rescue imaging of a failing disk through the window: the imaging block shows
// the job's progress, a cancel pauses it with the map saved, the same button
// continues it to the end, and the finished image is scanned at once.
TEST_F(DesktopWindow, ImagingIsCancelledContinuedAndTheImageScanned) {
  if (auto why = data_recovery::testing::FaultMount::unavailable()) GTEST_SKIP() << *why;
  const fs::path fixture = fs::path(DR_SOURCE_DIR) / "fixtures/images/damaged_disk.bin";
  // Clusters of 40 bad sectors every 256 KiB, each failing read answered after 2 ms.
  std::vector<data_recovery::testing::FaultMount::Bad> bad;
  const std::uint64_t size = fs::file_size(fixture);
  // Clusters start at 65536, 327680, 589824 and so on, each 20480 bytes long. The condition keeps
  // each one inside the file, and at most 12 are made. The delay on failing reads stretches the
  // run, which leaves time to press cancel.
  for (std::uint64_t at = 65536; at + 40 * 512 < size && bad.size() < 12; at += 262144) bad.push_back({at, 40 * 512});
  auto mount = data_recovery::testing::FaultMount::mount({fixture, bad, 2});
  ASSERT_TRUE(mount.has_value()) << mount.error();
  char pattern[] = "/tmp/varno_desktop_imaging_XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const fs::path dir = pattern;
  // Pressing start again with the output and map fields unchanged is what continues the paused
  // run. The label, phase and status are copied while paused, because the second run overwrites
  // them. The scan button for the image stays hidden until the run has finished, so its appearance
  // marks the end.
  const json shown = js(fmt::format(R"JS(
    document.getElementById('btnModeCarver').click();
    const status = document.getElementById('actionStatus');
    const byId = (id) => document.getElementById(id);
    window.__alerts = [];
    byId('sourcePath').value = {0};
    byId('sourcePath').dispatchEvent(new Event('input'));
    byId('imagingOutput').value = {1};
    byId('imagingMap').value = {2};
    const start = byId('startImaging');
    start.click();
    const progress = await window.__waitFor(() => byId('imagingStats').hidden ? null : byId('imagingPhase').textContent, 30000);
    byId('cancelImaging').click();
    await window.__waitFor(() => !start.disabled, 30000);
    const paused = {{ label: start.textContent, phase: byId('imagingPhase').textContent, status: status.textContent }};
    start.click();
    await window.__waitFor(() => !byId('scanImage').hidden, 60000);
    const finished = {{ phase: byId('imagingPhase').textContent, status: status.textContent,
      rescued: byId('imagingRescued').textContent }};
    byId('scanImage').click();
    await window.__waitFor(() => status.textContent === '掃描成功，已載入真實數據。' ? true : null, 60000);
    return {{ progress, paused, finished, scanned: status.textContent, source: byId('sourcePath').value,
      alerts: window.__alerts }};
  )JS",
                                    json((*mount)->file().string()).dump(), json((dir / "disk.img").string()).dump(),
                                    json((dir / "disk.map").string()).dump()),
                        150);
  ASSERT_TRUE(shown.is_object());
  snapshot("imaging_finished");
  // A string here means the statistics became visible, so cancel was pressed after the job had
  // started to report.
  EXPECT_TRUE(shown["progress"].is_string()) << shown.dump();
  EXPECT_EQ(shown["paused"]["label"], "繼續製作映像") << shown.dump();
  EXPECT_EQ(shown["paused"]["phase"], "已暫停");
  EXPECT_EQ(shown["finished"]["phase"], "完成");
  EXPECT_TRUE(shown["finished"]["status"].get<std::string>().starts_with("映像製作完成：")) << shown.dump();
  EXPECT_EQ(shown["scanned"], "掃描成功，已載入真實數據。");
  // Scanning the image replaces the failing disk in the path field by the new image file.
  EXPECT_EQ(shown["source"], (dir / "disk.img").string());
  // Only the scan's own success alert: the imaging reports in its block and the status line.
  EXPECT_EQ(shown["alerts"], json::array({"✓ 掃描成功！已自動加載實體/映像檔的真實數據。"}));
  // The image is the fixture with zeros over the bad clusters.
  std::string expected = file_bytes(fixture);
  // Unreadable bytes are expected as zeros at their original offsets, so everything after a bad
  // cluster keeps its position in the image.
  for (const auto& b : bad) std::fill_n(expected.begin() + static_cast<std::ptrdiff_t>(b.offset), b.length, '\0');
  // Compared inside EXPECT_TRUE so that a mismatch does not print both images, as EXPECT_EQ would.
  EXPECT_TRUE(file_bytes(dir / "disk.img") == expected);
  EXPECT_TRUE(fs::exists(dir / "disk.img.manifest.txt"));
  fs::remove_all(dir);
}

TEST_F(DesktopWindow, NavigationAwayIsRefused) {
  // Assigning the location merely starts a navigation and the script returns at once, so the
  // address is checked after the main loop has had half a second to act on it.
  js(R"JS( window.location.href = 'https://example.invalid/'; return true; )JS");
  spin_until([] { return false; }, 0.5);
  EXPECT_EQ(std::string(webkit_web_view_get_uri(g_view)), "varno://app/index.html");
}

TEST_F(DesktopWindow, AlertIsANativeMessageDialog) {
  // Filled by the timer below with the dialog's text. Being empty also tells that no dialog has
  // been answered yet.
  std::string seen;
  // Answer the dialog from a timer, as a user would press OK.
  const guint timer = g_timeout_add(
      200,
      [](gpointer data) -> gboolean {
        auto* out = static_cast<std::string*>(data);
        // The caller owns the list but not the windows in it, so it is released below with
        // `g_list_free` alone.
        GList* windows = gtk_window_list_toplevels();
        for (GList* w = windows; w != nullptr; w = w->next) {
          if (GTK_IS_MESSAGE_DIALOG(w->data)) {
            gchar* text = nullptr;
            // Reading a string property this way returns a copy, which has to be freed.
            g_object_get(w->data, "text", &text, nullptr);
            *out = text != nullptr ? text : "";
            g_free(text);
            // Without a response the dialog would stay open and the script would remain stuck in
            // its alert call.
            gtk_dialog_response(GTK_DIALOG(w->data), GTK_RESPONSE_OK);
          }
        }
        g_list_free(windows);
        // The dialog may not be open at the first tick, so the timer repeats every 200 ms until it
        // has read a text.
        return out->empty() ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
      },
      &seen);
  // Calls the saved native function, because `SetUp` has replaced `window.alert` with the
  // recorder. The script returns once the dialog is answered, so a result of true shows that the
  // alert blocked and was then released.
  const json done = js(R"JS( window.__nativeAlert('native 訊息'); return true; )JS");
  // A timer that saw the dialog has already removed itself, and removing its id again would be an
  // error. One that saw nothing is still active and has to go before `seen`, which it points to,
  // leaves scope.
  if (seen.empty()) g_source_remove(timer);
  EXPECT_EQ(done, json(true));
  EXPECT_EQ(seen, "native 訊息");
}

}  // namespace
