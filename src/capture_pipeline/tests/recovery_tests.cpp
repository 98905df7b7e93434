// Recovery when the session is set: units brought in line with their files on disk, temporary
// files, retention, the server pause, what is queued, orphan raw files, and units a worker holds.
#include "capture_pipeline/recovery.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <thread>

#include "capture_pipeline/capture_pipeline.h"
#include "capture_pipeline/spill_writer.h"
#include "capture_pipeline/tests/pipeline_test_support.h"
#include "common/error_codes.h"
#include "vrex_testing/Wait.h"

namespace zanthore {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using S = PipelineUnitState;
using testing_support::envelope;
using testing_support::write_text;

// The spaces around the host are deliberate: the session must come out with them trimmed, or units
// whose host has none would count as another server's.
SetPipelineSessionRequest session_request(const std::string& project, const std::string& user = "u1") {
  return {" https://api.example ", "token-1", project, user};
}

// A unit of `project` for user u1 whose files lie in the program folder's capture cache.
PipelineUnit unit_in(const fs::path& program, const std::string& project, const std::string& device, S state,
                     const std::string& user = "u1") {
  PipelineUnit unit = testing_support::sample_unit();
  unit.project_id = project;
  unit.user_id = user;
  unit.device_id = device;
  unit.unit_id = project + ":" + user + ":" + device + ":0:L1:image";
  // The folder follows the capture cache's layout. Recovery touches only files inside that cache,
  // so a unit placed elsewhere would be left as it is.
  const fs::path folder = program / "vrex/3dmapping" / user / project / "capture" / device / "0/L1";
  unit.raw_path = (folder / "frames.raw").string();
  unit.video_path = (folder / "video.mp4").string();
  unit.thumb_path = (folder / "thumb.jpg").string();
  // A frame is 4 x 2 = 8 bytes, one per pixel, and three frames make 24. The tests below write 24
  // bytes for a whole raw file and anything else for a broken one.
  unit.width = 4;
  unit.height = 2;
  unit.expected_frame_count = 3;  // 24 bytes of raw frames
  unit.state = state;
  unit.error = "";
  unit.stamp();  // recent, so that retention keeps it
  return unit;
}

void write_bytes(const fs::path& path, std::size_t count) { write_text(path, std::string(count, 'x')); }

// Writes the manifests as the program would have left them.
void store_manifest(const fs::path& program, const std::string& project, std::vector<PipelineUnit> units) {
  // This store object is separate from any pipeline's and is gone when the function returns. The
  // assertion below ends only this helper when it fails, not the test that called it.
  PipelineStore store(program / "pipeline", program / "vrex/3dmapping");
  ASSERT_TRUE(pipeline_store::persist(store, PipelineManifest{project, std::move(units), ""}));
}

// Each row is a unit state plus the files found for it, run in a program folder of its own.
// Setting the session runs recovery, and the row is then checked in five places: the unit in
// memory, the files, the queues, the summary line in the log and the manifest on disk.
TEST(Recovery, EachUnitStateMeetsItsFiles) {
  struct Row {
    const char* name;
    S state;
    int raw = -1;  // bytes of frames.raw, -1 for none
    int part = -1;
    bool video = false;
    S expected;
    std::string error;  // the unit's error afterwards
    std::string counters;
    bool raw_after = false;
    bool part_after = false;
    std::uint32_t width = 4;
  };
  const std::string incomplete = envelope("pipeline.capture_incomplete");
  const std::string missing = envelope("pipeline.raw_file_missing");
  const std::string interrupted = envelope("pipeline.interrupted_before_durable");
  // A complete part file is as good as a raw file and is renamed to it; a short one (10 of 24
  // bytes) is deleted and fails the unit. With width 0 the expected size is 0 x 2 x 3 = 0, so an
  // empty raw file counts as complete. An interrupted encode goes back to the queue while its raw
  // file exists, even beside a video. A failed encode with its raw file stays failed. Leftover raw
  // files are deleted for encoded and uploaded units, but not for one found uploading.
  const Row rows[] = {
      {"capturing, complete raw", S::Capturing, 24, -1, false, S::PendingEncode, "",
       "recovered=1, failed=0, deletedRaw=0, deletedPart=0", true},
      {"capturing, complete part only", S::Capturing, -1, 24, false, S::PendingEncode, "",
       "recovered=1, failed=0, deletedRaw=0, deletedPart=0", true, false},
      {"capturing, short part", S::Capturing, -1, 10, false, S::FailedEncode, incomplete,
       "recovered=0, failed=1, deletedRaw=0, deletedPart=1"},
      {"capturing, width 0, empty raw", S::Capturing, 0, -1, false, S::PendingEncode, "",
       "recovered=1, failed=0, deletedRaw=0, deletedPart=0", true, false, 0},
      {"pending with raw", S::PendingEncode, 24, -1, false, S::PendingEncode, "", "recovered=0, failed=0", true},
      {"pending with video", S::PendingEncode, -1, -1, true, S::Encoded, "", "failed=0"},
      {"pending with nothing", S::PendingEncode, -1, -1, false, S::FailedEncode, missing, "failed=1"},
      {"failed encode with video keeps its error", S::FailedEncode, -1, -1, true, S::Encoded, "old error", "failed=0"},
      {"failed encode with raw", S::FailedEncode, 24, -1, false, S::FailedEncode, "old error", "failed=0", true},
      {"encoding with raw", S::Encoding, 24, -1, true, S::PendingEncode, "", "failed=0", true},
      {"encoding with video", S::Encoding, -1, -1, true, S::Encoded, "", "failed=0"},
      {"encoding with nothing", S::Encoding, -1, -1, false, S::FailedEncode, interrupted, "failed=0"},
      {"encoded with leftovers", S::Encoded, 24, 5, true, S::Encoded, "", "deletedRaw=1, deletedPart=1"},
      {"uploaded with raw", S::Uploaded, 24, -1, true, S::Uploaded, "", "deletedRaw=1, deletedPart=0"},
      {"uploading", S::Uploading, 24, -1, true, S::Encoded, "", "deletedRaw=0", true},
      {"recording", S::Recording, -1, -1, false, S::FailedEncode, interrupted, "failed=0"},
  };
  int index = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TempDir program;
    // A project name per row ties the summary line to its row; the log file is shared and keeps
    // the lines of earlier rows.
    const std::string project = "row" + std::to_string(++index);
    PipelineUnit unit = unit_in(program.path(), project, "cam-1", row.state);
    unit.width = row.width;
    // Only the rows that start as failed carry an error, so "old error" afterwards shows that
    // recovery left the first cause in place.
    if (row.state == S::FailedEncode) unit.error = "old error";
    const fs::path raw = unit.raw_path;
    // `frames.raw` becomes `frames.raw.part`: the extension `.raw` is replaced by `.raw.part`.
    const fs::path part = fs::path(unit.raw_path).replace_extension("raw.part");
    if (row.raw >= 0) write_bytes(raw, row.raw);
    if (row.part >= 0) write_bytes(part, row.part);
    if (row.video) write_text(unit.video_path, "video");
    store_manifest(program.path(), project, {unit});

    auto pipeline = testing_support::idle_pipeline(program.path());
    testing_support::LogTail log;
    ASSERT_TRUE(pipeline->set_session(session_request(project)));
    const PipelineUnit after = pipeline->find_unit(unit.unit_id).value();
    EXPECT_EQ(after.state, row.expected);
    EXPECT_EQ(after.error, row.error);
    // Recovery moves a unit between states without counting that as an attempt.
    EXPECT_EQ(after.attempts, unit.attempts);
    EXPECT_EQ(fs::exists(raw), row.raw_after);
    EXPECT_EQ(fs::exists(part), row.part_after);
    // The sample unit starts with 24 frames and a much larger raw size, so these values can only
    // come from recovery working them out again: 4 x 2 x 3 = 24 bytes, or 0 for the row of width
    // 0.
    if (row.expected == S::PendingEncode && row.state == S::Capturing) {
      EXPECT_EQ(after.raw_size, std::uint64_t{row.width} * 2 * 3);
      EXPECT_EQ(after.frame_count, 3u);
    }
    // The pipeline has no workers, so a queued id stays in the queue and can be counted.
    const auto queued = pipeline->waiting_encode_ids();
    EXPECT_EQ(queued.size(), row.expected == S::PendingEncode ? 1u : 0u);
    // No upload is queued; an uploaded unit whose location is not registered yet is queued for its
    // registration.
    EXPECT_EQ(pipeline->waiting_upload_ids(),
              row.expected == S::Uploaded ? std::vector<std::string>{unit.unit_id} : std::vector<std::string>{});
    const std::string text = log.text();
    // The closing quote belongs to the search text: without it, 'row1' would also match the line
    // of 'row10'.
    const auto line = text.find("CapturePipeline: recovery complete. project='" + project + "', ");
    ASSERT_NE(line, std::string::npos) << text;
    EXPECT_NE(text.find(row.counters, line), std::string::npos) << text.substr(line, 200);
    // What was recovered is what the files say now.
    EXPECT_EQ(pipeline_store::read_manifest(pipeline->store(), project)->units.at(0).state, row.expected);
    pipeline->shutdown();
  }
}

// One project's manifest is taken through a series of session requests, and each step builds on
// what the one before left in memory and on disk, so the steps cannot be reordered. Six units are
// stored: three uploaded ones of different age, one of another server and two waiting for the
// encoder under different users.
TEST(Recovery, SessionRequestsTempFilesRetentionPauseAndQueueing) {
  TempDir program;
  // Leftover temporary files of the store.
  write_text(program.path() / "pipeline/index.json.tmp", "{");
  write_text(program.path() / "pipeline/manifest-p1.json.tmp", "{");
  const std::uint64_t day = 86'400'000;
  auto uploaded = [&](const std::string& device, std::uint64_t age_ms) {
    PipelineUnit unit = unit_in(program.path(), "p1", device, S::Uploaded);
    // An age of 0 stands for a unit without a time stamp and is stored as 0, not as the present
    // moment.
    unit.updated_at_ms = age_ms == 0 ? 0 : now_epoch_ms() - age_ms;
    write_text(unit.video_path, "kept on disk");
    return unit;
  };
  // Eight days is past retention and six days is not, so the limit lies between the two. The unit
  // without a stamp is kept as well.
  PipelineUnit old_one = uploaded("old", 8 * day);
  PipelineUnit other_server = unit_in(program.path(), "p1", "other", S::Uploaded);
  other_server.server_host = "https://elsewhere.example";
  write_text(other_server.video_path, "v");
  PipelineUnit mine = unit_in(program.path(), "p1", "mine", S::PendingEncode);
  PipelineUnit theirs = unit_in(program.path(), "p1", "theirs", S::PendingEncode, "u2");
  write_bytes(mine.raw_path, 24);
  write_bytes(theirs.raw_path, 24);
  // The order matters further down: once the old unit is dropped, `mine` is at index 3 of the
  // manifest.
  store_manifest(program.path(), "p1",
                 {old_one, uploaded("recent", 6 * day), uploaded("unstamped", 0), other_server, mine, theirs});
  auto pipeline = testing_support::idle_pipeline(program.path());

  // A blank user changes nothing.
  EXPECT_EQ(pipeline->set_session(session_request("p1", " \u3000")).error(), envelope("pipeline.session_incomplete"));
  // The refusal comes before anything is stored: a user made up of blanks, the ideographic space
  // among them, leaves the pipeline without a session.
  EXPECT_FALSE(pipeline->session_snapshot());

  const auto status = pipeline->set_session(session_request("p1"));
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(pipeline->session_snapshot()->server_host, "https://api.example");
  EXPECT_FALSE(fs::exists(program.path() / "pipeline/index.json.tmp"));
  EXPECT_FALSE(fs::exists(program.path() / "pipeline/manifest-p1.json.tmp"));
  // Retention takes the unit out of the manifest but leaves its video on disk. Six units less this
  // one make the five counted below.
  EXPECT_FALSE(pipeline->find_unit(old_one.unit_id));
  EXPECT_TRUE(fs::exists(old_one.video_path));
  EXPECT_EQ(pipeline_store::read_manifest(pipeline->store(), "p1")->units.size(), 5u);
  // Another server in uploaded units only: no pause; only the session user's unit is queued.
  EXPECT_EQ(status->phase, "idle");
  // The unit of user u2 stays in the manifest and is not queued, since the session belongs to u1.
  EXPECT_EQ(pipeline->waiting_encode_ids(), std::vector<std::string>{mine.unit_id});

  // An encoded unit of another server pauses.
  {
    // The braces end the hold on the state before the session is set again below.
    auto state = pipeline->lock_state();
    PipelineUnit* unit = pipeline_store::find_unit_mut(state->manifest, other_server.unit_id);
    unit->state = S::Encoded;
    ASSERT_TRUE(pipeline->touch_and_persist(state->manifest));
  }
  EXPECT_EQ(pipeline->set_session(session_request("p1"))->phase, "paused_env");

  // Another project: the current manifest is written first; the same project again is not.
  {
    // This edit is made in memory only and is not persisted, so the manifest file shows whether
    // the following session request wrote it.
    auto state = pipeline->lock_state();
    pipeline_store::find_unit_mut(state->manifest, mine.unit_id)->device_name = "changed in memory";
  }
  ASSERT_TRUE(pipeline->set_session(session_request("p1")));
  EXPECT_NE(pipeline_store::read_manifest(pipeline->store(), "p1")->units.at(3).device_name, "changed in memory");
  {
    auto state = pipeline->lock_state();
    pipeline_store::find_unit_mut(state->manifest, mine.unit_id)->device_name = "changed in memory";
  }
  // Leaving p1 for p2 is what writes p1's manifest; the same kind of edit was not written when p1
  // was set again above.
  ASSERT_TRUE(pipeline->set_session(session_request("p2")));
  bool written = false;
  const PipelineManifest p1 = pipeline_store::read_manifest(pipeline->store(), "p1").value();
  for (const auto& unit : p1.units) {
    written = written || unit.device_name == "changed in memory";
  }
  EXPECT_TRUE(written);

  // After shutdown one warning per unit that could not be queued.
  pipeline->shutdown();
  // With the pipeline shut down, setting the session still succeeds but queueing fails. The second
  // count shows that `theirs` causes no warning: a unit of another user is not even offered to the
  // queue.
  testing_support::LogTail log;
  ASSERT_TRUE(pipeline->set_session(session_request("p1")));
  EXPECT_EQ(countOccurrences(log.text(), "CapturePipeline: could not resume encode for '" + mine.unit_id + "'"), 1);
  EXPECT_EQ(countOccurrences(log.text(), "could not resume encode"), 1);
}

// A raw or part file in the cache is deleted when no manifest names it. To know that, recovery
// must be able to read the manifest of every project in the index, so a single unreadable one
// stops the scan for all of them.
TEST(Recovery, OrphanRawFilesAreReclaimedUnlessSomeManifestCouldNameThem) {
  TempDir program;
  const fs::path cache = program.path() / "vrex/3dmapping";
  PipelineUnit named = unit_in(program.path(), "p1", "cam-1", S::PendingEncode);
  write_bytes(named.raw_path, 24);
  // p3 is not the project of the session; its raw file survives only because p3's manifest names
  // it.
  PipelineUnit other_project = unit_in(program.path(), "p3", "cam-3", S::PendingEncode);
  write_bytes(other_project.raw_path, 24);
  store_manifest(program.path(), "p3", {other_project});
  store_manifest(program.path(), "p1", {named});

  const fs::path orphan = cache / "u1/p1/capture/gone/0/L1/frames.raw";
  const fs::path orphan_part = cache / "u1/p1/capture/gone/1/L1/frames.raw.part";
  // File names must match exactly: neither the upper-case name nor the one with a further
  // extension counts as a raw file.
  const fs::path upper = cache / "u1/p1/capture/x/FRAMES.RAW";
  const fs::path other_name = cache / "u1/p1/capture/x/frames.raw.bak";
  fs::path deep = cache;
  // The scan has a depth limit. A file below 12 nested folders of the cache is still found and
  // reclaimed, one below 13 is not and stays.
  for (int level = 0; level < 13; ++level) deep /= "d" + std::to_string(level);
  deep /= "frames.raw";
  fs::path deepest_listed = cache;
  for (int level = 0; level < 12; ++level) deepest_listed /= "e" + std::to_string(level);
  deepest_listed /= "frames.raw";
  for (const auto& path : {orphan, orphan_part, upper, other_name, deep, deepest_listed}) write_bytes(path, 3);

  // A listed manifest that cannot be read: nothing is scanned.
  const fs::path unreadable = pipeline_store::manifest_path(program.path() / "pipeline", "p9");
  fs::create_directories(unreadable);  // a folder where the file should be
  {
    // p9 has to be listed in the index, or its manifest would not be looked for. The index is
    // loaded and written back under the store's manifest lock, and the braces release it before
    // the pipeline starts.
    PipelineStore store(program.path() / "pipeline", cache);
    PipelineIndex index;
    auto lock = store.manifest_lock().lock();
    index = *pipeline_store::load_index(store);
    PipelineIndexEntry entry;
    entry.project_id = "p9";
    index.projects.push_back(entry);
    ASSERT_TRUE(pipeline_store::write_json_atomic(program.path() / "pipeline/index.json", index));
  }
  auto pipeline = testing_support::idle_pipeline(program.path());
  testing_support::LogTail skipped;
  ASSERT_TRUE(pipeline->set_session(session_request("p1")));
  // The skipped scan does not fail the session request; the orphans simply wait for a later
  // recovery.
  EXPECT_TRUE(fs::exists(orphan));
  EXPECT_NE(skipped.text().find("CapturePipeline: orphan scan skipped"), std::string::npos);

  // Once the folder is gone there is nothing unreadable left at p9's path, and the next session
  // request scans.
  fs::remove(unreadable);
  testing_support::LogTail log;
  ASSERT_TRUE(pipeline->set_session(session_request("p1")));
  EXPECT_FALSE(fs::exists(orphan));
  EXPECT_FALSE(fs::exists(orphan_part));
  // The three are the orphan raw file, the orphan part file and the one below 12 folders.
  EXPECT_NE(log.text().find("CapturePipeline: reclaimed 3 orphan raw file(s)."), std::string::npos) << log.text();
  EXPECT_FALSE(fs::exists(deepest_listed));
  for (const auto& kept : {fs::path(named.raw_path), fs::path(other_project.raw_path), upper, other_name, deep}) {
    EXPECT_TRUE(fs::exists(kept)) << kept;
  }
  pipeline->shutdown();
}

// Each row damages the store's files or points them outside the cache, then recovers twice.
// Captured frames must keep their bytes both times. A true orphan placed beside them shows whether
// the scan ran: it survives while a damaged unit could still name files, and goes once that is
// ruled out.
TEST(Recovery, WhateverTheStoreFilesHoldNoCapturedFrameIsLostAndNothingOutsideIsTouched) {
  struct Files {
    fs::path program;
    fs::path cache;
    fs::path outside;
    std::map<std::string, PipelineUnit> units;  // a, b and c of project p1, waiting for the encoder
  };
  const auto manifest_file = [](const Files& f) { return pipeline_store::manifest_path(f.program / "pipeline", "p1"); };
  // Rewrites the manifest file with `from` in unit b's object (the first after its id) as `to`.
  const auto change_in_b = [&](const Files& f, std::string_view from, std::string_view to) {
    // The search starts at unit b's id, the first key of its object, so the same text in unit a is
    // passed over.
    std::string text = readFile(manifest_file(f));
    const auto at = text.find(std::string(from), text.find("\"unitId\": \"p1:u1:cam-b:"));
    write_text(manifest_file(f), text.replace(at, from.size(), to));
  };
  struct Row {
    const char* what;
    std::function<void(Files&)> before_store;  // changes to the units before they are stored
    std::function<void(Files&)> after_store;   // changes to the files after
    std::vector<std::string> remaining;        // devices of the units recovered
    bool scan_skipped;
    std::string log;  // a line recovery writes
    bool skipped_again = false;  // the next recovery skips the scan too: the kept-aside file is cut
  };
  // In the first two rows only unit b is lost, while a and c are read. A cut-off manifest loses b
  // and all that follows it, so only a is left. Those three skip the scan, because the text set
  // aside may name raw files. In the last three all units read, so the scan runs, and the danger
  // lies in paths that lead outside.
  const Row rows[] = {
      {"a unit with a key written twice", nullptr,
       [&](Files& f) { change_in_b(f, "\"batchId\": ", "\"batchId\": \"again\",\n      \"batchId\": "); },
       {"cam-a", "cam-c"}, true, "CapturePipeline: unit 1 ('p1:u1:cam-b:0:L1:image') of manifest '"},
      {"a unit in a state this version does not know", nullptr,
       [&](Files& f) { change_in_b(f, "\"pending_encode\"", "\"paused\""); },
       {"cam-a", "cam-c"}, true, "could not be read and is set aside"},
      {"a manifest cut off inside a unit", nullptr,
       [&](Files& f) {
         // The searched text is 23 characters long, so a cut at 30 falls 7 further on, inside the
         // id's string, which then ends as `p1:u1:cam-b:0:L1:im`.
         const std::string text = readFile(manifest_file(f));
         write_text(manifest_file(f), text.substr(0, text.find("\"unitId\": \"p1:u1:cam-b:") + 30));
       },
       {"cam-a"}, true, "CapturePipeline: orphan scan skipped: manifest '", true},
      {"a rawPath outside the capture cache",
       [](Files& f) {
         // Unit b was capturing into a file elsewhere: reconciling it would delete that file.
         write_text(f.outside / "frames.raw", "not the program's");
         // The file outside holds 17 bytes instead of the expected 24. Inside the cache, a
         // capturing unit with such a file would be failed and the file deleted.
         f.units["b"].raw_path = (f.outside / "frames.raw").string();
         f.units["b"].state = S::Capturing;
         // Unit b no longer names its raw file in the cache, which would make it an orphan: this
         // row's scan would reclaim it and the comparison of all files would fail. The name is
         // built from the video path because the raw path now points elsewhere.
         fs::remove(fs::path(f.units["b"].video_path).replace_filename("frames.raw"));
       },
       nullptr, {"cam-a", "cam-b", "cam-c"}, false, "CapturePipeline: recovery leaves '"},
      {"a unit folder that is a link",
       [](Files& f) {
         // Unit b is encoded and its folder now leads elsewhere, where a raw and a part file lie.
         const fs::path folder = fs::path(f.units["b"].raw_path).parent_path();
         // The stored path still begins with the capture cache, and only following the link shows
         // that it ends outside. Checking the path's text alone would let recovery delete both
         // files there.
         fs::rename(folder, f.outside / "folder");
         write_text(f.outside / "folder/frames.raw.part", "part");
         fs::create_directory_symlink(f.outside / "folder", folder);
         f.units["b"].state = S::Encoded;
       },
       nullptr, {"cam-a", "cam-b", "cam-c"}, false, "CapturePipeline: recovery leaves '"},
      {"a leftover temporary file that is a link", nullptr,
       [](Files& f) {
         // Recovery removes leftover temporary files. Removing the link is fine, but what it
         // points to has to keep its content.
         write_text(f.outside / "precious", "not the program's");
         fs::create_symlink(f.outside / "precious", f.program / "pipeline/manifest-p1.json.tmp");
       },
       {"cam-a", "cam-b", "cam-c"}, false, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    TempDir dir;
    Files f{dir.path(), dir.path() / "vrex/3dmapping", dir.path() / "outside", {}};
    fs::create_directories(f.outside);
    for (const char* name : {"a", "b", "c"}) {
      PipelineUnit unit = unit_in(f.program, "p1", std::string("cam-") + name, S::PendingEncode);
      // Each unit's frames are filled with its own letter, so a file that ended up under another
      // unit would show in the comparison.
      write_text(unit.raw_path, std::string(24, name[0]));
      f.units[name] = unit;
    }
    if (row.before_store) row.before_store(f);
    // The units are stored after the first hook, so its changes reach the manifest; the second
    // hook then works on the finished files.
    store_manifest(f.program, "p1", {f.units["a"], f.units["b"], f.units["c"]});
    if (row.after_store) row.after_store(f);
    const fs::path orphan = f.cache / "u1/p1/capture/gone/0/L1/frames.raw";
    write_text(orphan, "left by an earlier run");

    // Every file as it is before recovery, byte for byte (the orphan aside).
    std::map<fs::path, std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(dir.path())) {
      // Links are left out and not followed; the content of a linked folder is recorded under its
      // real place outside. The store's own files are left out too, since recovery may rewrite
      // them.
      if (entry.is_regular_file() && !entry.is_symlink() && entry.path() != orphan &&
          entry.path().parent_path() != f.program / "pipeline") {
        files[entry.path()] = readFile(entry.path());
      }
    }
    const auto files_are_kept = [&] {
      for (const auto& [path, bytes] : files) {
        EXPECT_TRUE(fs::exists(path) && readFile(path) == bytes) << path;
      }
    };

    auto pipeline = testing_support::idle_pipeline(f.program);
    testing_support::LogTail log;
    ASSERT_TRUE(pipeline->set_session(session_request("p1")));
    std::vector<std::string> devices;
    for (const auto& unit : pipeline->lock_state()->manifest.units) devices.push_back(unit.device_id);
    EXPECT_EQ(devices, row.remaining);
    files_are_kept();
    // The orphan is still there exactly when the scan was skipped.
    EXPECT_EQ(fs::exists(orphan), row.scan_skipped);
    if (!row.log.empty()) {
      EXPECT_NE(log.text().find(row.log), std::string::npos) << log.text();
    }

    // Recovered again, from the manifest as it was written back: what a set-aside unit names is
    // still kept, while the true orphan goes unless the kept-aside text was cut.
    ASSERT_TRUE(pipeline->set_session(session_request("p1")));
    files_are_kept();
    // The manifest written back by the first recovery is whole again. From a damaged unit that was
    // set aside complete, the files it names can still be told, so the orphan goes; from a cut
    // text they cannot, so the scan is skipped again.
    EXPECT_EQ(fs::exists(orphan), row.skipped_again);
    pipeline->shutdown();
  }
}

// A project's manifest file is that project's whatever it names inside: p2's file that says "p1"
// takes nothing from p1, keeps its readable units under p2 and is kept aside, damaged or not.
TEST(Recovery, AManifestNamingAnotherProjectInsideStaysItsOwnFilesProject) {
  struct Row {
    const char* what;
    bool damaged;  // one of p2's two units does not read
  };
  for (const Row& row : {Row{"a damaged file", true}, Row{"a file that reads whole", false}}) {
    SCOPED_TRACE(row.what);
    TempDir program;
    const fs::path root = program.path() / "pipeline";
    store_manifest(program.path(), "p1", {unit_in(program.path(), "p1", "cam-1", S::Encoded)});
    const std::string p1_file = readFile(pipeline_store::manifest_path(root, "p1"));
    // Reads p1's index entry from disk through a separate store object, under the manifest lock.
    // If there is no such entry, it returns a blank one, which the check on the pending count
    // below would catch.
    const auto p1_entry = [&] {
      PipelineStore store(root, program.path() / "vrex/3dmapping");
      auto lock = store.manifest_lock().lock();
      const auto index = pipeline_store::load_index(store);
      EXPECT_TRUE(index) << index.error();
      for (const auto& entry : index ? index->projects : std::vector<PipelineIndexEntry>{}) {
        if (entry.project_id == "p1") return entry;
      }
      return PipelineIndexEntry{};
    };
    const PipelineIndexEntry p1_before = p1_entry();
    ASSERT_EQ(p1_before.pending_upload, 1u);

    // The text says project p1 while its units belong to p2. It is written directly to p2's path,
    // because what counts here is that the file's name and its content disagree.
    std::string p2_text = pipeline_store::manifest_json(PipelineManifest{
        "p1",
        {unit_in(program.path(), "p2", "cam-2", S::Encoded), unit_in(program.path(), "p2", "cam-3", S::Encoded)},
        ""});
    if (row.damaged) {
      // 9 is the length of `"encoded"` with its quotes. Searching from cam-3's id leaves cam-2
      // readable.
      const auto at = p2_text.find("\"encoded\"", p2_text.find("\"unitId\": \"p2:u1:cam-3:"));
      p2_text.replace(at, 9, "\"paused\"");
    }
    const fs::path p2_path = pipeline_store::manifest_path(root, "p2");
    write_text(p2_path, p2_text);

    auto pipeline = testing_support::idle_pipeline(program.path());
    testing_support::LogTail log;
    ASSERT_TRUE(pipeline->set_session(session_request("p2")));
    // Neither p1's manifest file nor its index entry may change, and the log may not mention p1's
    // path: the name inside p2's file must not lead recovery there.
    EXPECT_EQ(readFile(pipeline_store::manifest_path(root, "p1")), p1_file);
    EXPECT_EQ(p1_entry(), p1_before);
    EXPECT_EQ(log.text().find(pipeline_store::manifest_path(root, "p1").string()), std::string::npos) << log.text();

    const PipelineManifest p2 = pipeline_store::read_manifest(pipeline->store(), "p2").value();
    EXPECT_EQ(p2.project_id, "p2");
    std::vector<std::string> devices;
    for (const auto& unit : p2.units) devices.push_back(unit.device_id);
    const std::vector<std::string> readable =
        row.damaged ? std::vector<std::string>{"cam-2"} : std::vector<std::string>{"cam-2", "cam-3"};
    EXPECT_EQ(devices, readable);
    EXPECT_EQ(pipeline->status().pending_upload, devices.size());
    // One copy is set aside with the exact text found, even when both units were read, because the
    // wrong project name alone sets it aside.
    std::vector<fs::path> kept;
    for (const auto& entry : fs::directory_iterator(root)) {
      if (entry.path().filename().string().starts_with("manifest-p2.json.corrupt-")) kept.push_back(entry.path());
    }
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(readFile(kept[0]), p2_text);
    pipeline->shutdown();
  }
}

// Two programs on one installation (the second runs beside the first where the single-instance
// guard cannot be had): the store is the first's while it runs. The second is refused recovery,
// the disk pre-check of a capture and new units, each naming the first's process, and the unit the
// first is capturing keeps its part file and completes. Once the first lets go, the second takes
// the store and recovers what the first left.
TEST(Recovery, ASecondProgramIsRefusedTheStoreUntilTheFirstLetsItGo) {
  TempDir program;
  auto first = testing_support::idle_pipeline(program.path());
  ASSERT_TRUE(first->set_session(session_request("p1")));
  const fs::path folder = program.path() / "vrex/3dmapping/u1/p1/capture/cam-a/0/L1";
  const auto unit = [&](const std::string& device) {
    return PipelineUnit::create(PipelineSession{"https://api.example", "token-1", "p1", "u1"}, "b1", device,
                                "Camera", 0, "L1", "image", 4, 2, 3, (folder / "video.mp4").string(),
                                (folder / "thumb.jpg").string(), "now");
  };
  auto writer = SpillWriter::open(first, unit("cam-a"));
  ASSERT_TRUE(writer.ok()) << writer.error();
  // One frame of three: 8 of 24 bytes. By the rules for an interrupted capture, a recovery run now
  // would delete this part file as too short.
  ASSERT_TRUE(writer->append_frame(std::vector<std::uint8_t>(8, 1)).ok());
  const std::string id = writer->unit_id();
  const fs::path part = fs::path(first->find_unit(id)->raw_path).replace_extension("raw.part");
  ASSERT_TRUE(fs::exists(part));

  // Both pipelines live in this one process, so the process id in the expected message is the
  // test's own. The store is held per pipeline, not just per process.
  auto second = testing_support::idle_pipeline(program.path());
  const std::string held = AppError(codes::kPipelineStoreHeld)
                               .with_param("path", program.path() / "pipeline" / "store.lock")
                               .with_param("pid", std::to_string(::getpid()))
                               .to_envelope();
  const auto recovered = second->set_session(session_request("p1"));
  ASSERT_FALSE(recovered.ok());
  EXPECT_EQ(recovered.error(), held);
  EXPECT_FALSE(second->session_snapshot()) << "nothing changes in a program refused the store";
  const auto checked = second->check_disk_space(0, 0);
  ASSERT_FALSE(checked.ok());
  EXPECT_EQ(checked.error(), held);
  const auto added = second->add_unit(unit("cam-b"));
  ASSERT_FALSE(added.ok());
  EXPECT_EQ(added.error(), held);
  // The refused unit is not left behind in memory either.
  EXPECT_TRUE(second->lock_state()->manifest.units.empty());

  ASSERT_TRUE(fs::exists(part)) << "the first program's capture lost its part file";
  // Frames 1 and 2 bring the part file to 24 bytes, so finishing it shows that nothing of the
  // first frame was lost.
  for (int frame = 1; frame < 3; ++frame) ASSERT_TRUE(writer->append_frame(std::vector<std::uint8_t>(8, 1)).ok());
  // Finishing takes the writer over, which is why its id was read earlier.
  ASSERT_TRUE(SpillWriter::finish(std::move(writer).value()));
  EXPECT_EQ(first->find_unit(id)->state, S::PendingEncode);

  // The shutdown is what gives the store up; the first pipeline object itself still exists when
  // the second one recovers.
  first->shutdown();
  ASSERT_TRUE(second->set_session(session_request("p1")));
  ASSERT_TRUE(second->find_unit(id));
  EXPECT_EQ(second->find_unit(id)->state, S::PendingEncode);
  second->shutdown();
}

// Renames and removals of the store that, when armed, first run a step of the test: the moment
// recovery works on the files, made to happen at will.
class SteppingFileOperations : public pipeline_store::FileOperations {
 public:
  // Runs once, just before the next removal. It is mutable because `remove` is const in the base
  // class.
  mutable std::function<void()> before_next_remove;

  std::error_code remove(const fs::path& path) const override {
    // The step is taken out before it runs, so a removal made during the step does not start it
    // again.
    if (auto step = std::exchange(before_next_remove, nullptr)) step();
    return FileOperations::remove(path);
  }
};

std::shared_ptr<CapturePipeline> stepping_pipeline(const fs::path& program,
                                                   std::shared_ptr<SteppingFileOperations> ops,
                                                   PipelineJob encode_job = nullptr) {
  PipelineOptions options = PipelineOptions::in_program_folder(program);
  // The job must be looked at here, before it is moved into the options below. Without a job there
  // is no worker, and queued ids stay where they are.
  options.encode_workers = encode_job ? 1 : 0;
  options.upload_workers = 0;
  options.encode_job = std::move(encode_job);
  options.file_operations = std::move(ops);
  return CapturePipeline::create(std::move(options));
}

// An encoded unit of `project` whose raw file was left behind: reconciling it removes the file,
// which is where the tests below step in (after the manifest was read, before the orphan scan).
PipelineUnit with_leftover_raw(const fs::path& program, const std::string& project) {
  // An encoded unit needs no raw file any more, so recovery is certain to remove this one, and
  // that removal sets off the armed step.
  PipelineUnit unit = unit_in(program, project, "leftover", S::Encoded);
  write_bytes(unit.raw_path, 24);
  return unit;
}

// A capture that starts in the middle of recovery could create a part file that recovery then
// takes for a leftover. The writer is therefore refused at opening, before any frame is taken, and
// the same capture has to succeed once the session is set.
TEST(Recovery, AUnitOpenedWhileTheSessionIsSetIsRefusedBeforeAnyFrame) {
  for (const bool switching : {false, true}) {
    SCOPED_TRACE(switching ? "to another project" : "the same project again");
    TempDir program;
    auto ops = std::make_shared<SteppingFileOperations>();
    auto pipeline = stepping_pipeline(program.path(), ops);
    ASSERT_TRUE(pipeline->set_session(session_request("p1")));
    const std::string project = switching ? "p2" : "p1";
    // The manifest is replaced on disk behind the running pipeline. The next session request reads
    // it there, also for the same project, and so comes upon the leftover file.
    store_manifest(program.path(), project, {with_leftover_raw(program.path(), project)});

    const auto new_unit = [&] {
      const fs::path folder = program.path() / "vrex/3dmapping/u1" / project / "capture/cam-n/0/L1";
      return PipelineUnit::create(*pipeline->session_snapshot(), "b1", "cam-n", "Camera", 0, "L1", "image", 4, 2, 3,
                                  (folder / "video.mp4").string(), (folder / "thumb.jpg").string(), "now");
    };
    // Filled only by the step. If recovery removed nothing, it stays empty and the check after the
    // session request fails, instead of the test passing without having tried anything.
    std::optional<Result<SpillWriter>> opened_meanwhile;
    ops->before_next_remove = [&] { opened_meanwhile.emplace(SpillWriter::open(pipeline, new_unit())); };
    ASSERT_TRUE(pipeline->set_session(session_request(project)));
    ASSERT_TRUE(opened_meanwhile.has_value());
    ASSERT_FALSE(opened_meanwhile->ok());
    EXPECT_EQ(opened_meanwhile->error(), envelope("pipeline.recovery_in_progress"));
    // The refusal left no part file on disk.
    EXPECT_FALSE(fs::exists(fs::path(new_unit().raw_path).replace_extension("raw.part")));

    // Once the session is set the same capture goes through whole, into its own project.
    auto writer = SpillWriter::open(pipeline, new_unit());
    ASSERT_TRUE(writer.ok()) << writer.error();
    for (int frame = 0; frame < 3; ++frame) ASSERT_TRUE(writer->append_frame(std::vector<std::uint8_t>(8, 1)).ok());
    const std::string id = writer->unit_id();
    ASSERT_TRUE(SpillWriter::finish(std::move(writer).value()));
    EXPECT_EQ(pipeline->find_unit(id)->state, S::PendingEncode);
    // The finished unit is looked for on disk too: it must be in the manifest of the project just
    // set, not only in memory.
    const PipelineManifest on_disk = pipeline_store::read_manifest(pipeline->store(), project).value();
    EXPECT_TRUE(std::any_of(on_disk.units.begin(), on_disk.units.end(), [&](const PipelineUnit& unit) {
      return unit.unit_id == id && unit.state == S::PendingEncode;
    }));
    pipeline->shutdown();
  }
}

// A photo session's further round of a projector fills a part file beside the unit it finished
// before, which has been encoded meanwhile: the session set again while the round runs leaves that
// file to the round, whose unit then takes the finished one's place.
TEST(Recovery, ARunningCapturesFurtherRoundKeepsItsPartFile) {
  TempDir program;
  auto pipeline = testing_support::idle_pipeline(program.path());
  ASSERT_TRUE(pipeline->set_session(session_request("p1")));
  // The batch is marked as running and the result kept in a local until the test ends, so the
  // session below is set in the middle of a capture.
  const RunningBatch running = pipeline->mark_batch_running("b1");
  const fs::path folder = program.path() / "vrex/3dmapping/u1/p1/capture/cam-1/0/L1";
  const auto round = [&] {
    return PipelineUnit::create(*pipeline->session_snapshot(), "b1", "cam-1", "Camera", 0, "L1", "controlled", 4, 2, 3,
                                (folder / "video.mp4").string(), (folder / "thumb.jpg").string(), "now");
  };
  const auto frame = [](std::uint8_t value) { return std::vector<std::uint8_t>(8, value); };

  auto first = SpillWriter::open(pipeline, round());
  ASSERT_TRUE(first.ok()) << first.error();
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(first->append_frame(frame(1)).ok());
  const std::string id = first->unit_id();
  ASSERT_TRUE(SpillWriter::finish(std::move(first).value()));
  {
    // Encoded: its frames gone, its video there.
    auto state = pipeline->lock_state();
    // The pipeline has no encoder, so the test does its work by hand: the frames go, a video
    // appears and the state is stored as encoded.
    PipelineUnit* unit = pipeline_store::find_unit_mut(state->manifest, id);
    fs::remove(unit->raw_path);
    write_text(unit->video_path, "video");
    unit->state = S::Encoded;
    ASSERT_TRUE(pipeline->touch_and_persist(state->manifest));
  }

  auto further = SpillWriter::open(pipeline, round(), SpillWriter::Entry::WhenWhole);
  ASSERT_TRUE(further.ok()) << further.error();
  // The part file now lies beside an encoded unit, a combination in which recovery normally
  // deletes it as a leftover. Only the running batch speaks for keeping it.
  ASSERT_TRUE(further->append_frame(frame(7)).ok());
  ASSERT_TRUE(pipeline->set_session(session_request("p1")));
  EXPECT_TRUE(fs::exists(further->part_path()));
  // With the frame written before the session request these make three. A part file that was
  // deleted and begun anew would come out short.
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(further->append_frame(frame(7)).ok());
  const auto finished = SpillWriter::finish(std::move(further).value());
  ASSERT_TRUE(finished) << finished.error();
  EXPECT_EQ(pipeline->find_unit(id)->state, S::PendingEncode);
  // The first round wrote bytes of 1 and this one bytes of 7, so 24 sevens show that the file
  // holds the later round alone and in full.
  EXPECT_EQ(readFile(folder / "frames.raw"), std::string(24, '\x07'));
  pipeline->shutdown();
}

// What a worker makes of a unit while the session is set (after the manifest was read, before it
// is installed) stands, whether the worker still holds the unit at the end or is done with it.
TEST(Recovery, AWorkersResultMadeWhileTheSessionIsSetIsKept) {
  for (const bool done_before_the_end : {false, true}) {
    SCOPED_TRACE(done_before_the_end ? "done before the recovery ends" : "still at work when it ends");
    TempDir program;
    PipelineUnit unit = unit_in(program.path(), "p1", "cam-1", S::PendingEncode);
    write_bytes(unit.raw_path, 24);
    store_manifest(program.path(), "p1", {unit});
    // While this is false the job returns at once, so the first session request queues the unit
    // and leaves it waiting for the encoder.
    std::atomic<bool> armed{false};
    std::atomic<bool> made{false};
    std::atomic<bool> release{false};
    std::atomic<int> runs{0};
    auto ops = std::make_shared<SteppingFileOperations>();
    auto pipeline = stepping_pipeline(program.path(), ops, [&](CapturePipeline& p, const std::string& id) {
      if (!armed) return;
      // The step begins only if the unit is still waiting for the encoder. The outer check covers
      // an error, the inner one a unit that is not in that state.
      auto begun = p.begin_unit_step(id, {S::PendingEncode}, S::Encoding);
      if (!begun || !*begun) return;
      ++runs;
      {
        // The result is stored and the hold on the state dropped before `made` is set, so whoever
        // sees `made` can already read the new state. In the second variant the job then stays
        // here, and the unit counts as held by a worker.
        auto state = p.lock_state();
        PipelineUnit* stored = pipeline_store::find_unit_mut(state->manifest, id);
        stored->state = S::Encoded;
        stored->stamp();
        (void)p.touch_and_persist(state->manifest);
      }
      made = true;
      while (!done_before_the_end && !release) std::this_thread::sleep_for(5ms);
    });
    ASSERT_TRUE(pipeline->set_session(session_request("p1")));
    const auto idle = [&] {
      return pipeline->waiting_encode_ids().empty() && pipeline->lock_state()->busy_units.empty();
    };
    // The first job must be over before the step arms it, or that early run might do the encoding
    // and the queueing inside the step would prove nothing.
    ASSERT_TRUE(vrex::testing::waitUntil(idle, 5s)) << "the first recovery's encode job did not end";

    {
      auto state = pipeline->lock_state();
      // Appended at the end, so cam-1 stays at index 0, where the last check looks for it.
      state->manifest.units.push_back(with_leftover_raw(program.path(), "p1"));
      ASSERT_TRUE(pipeline->touch_and_persist(state->manifest));
    }
    // Recovery has read cam-1 as waiting by now. The worker needs the state while this step waits,
    // so the wait can only succeed if recovery does not hold the state during its file work.
    ops->before_next_remove = [&] {
      armed = true;
      ASSERT_TRUE(pipeline->enqueue_encode(unit.unit_id));
      ASSERT_TRUE(vrex::testing::waitUntil([&] { return made.load() && (!done_before_the_end || idle()); }, 5s))
          << "the worker made nothing while the session was set";
    };
    ASSERT_TRUE(pipeline->set_session(session_request("p1")));
    // Installing what was read at the start would put the unit back to waiting and lose the
    // worker's result.
    EXPECT_EQ(pipeline->find_unit(unit.unit_id)->state, S::Encoded);
    release = true;
    ASSERT_TRUE(vrex::testing::waitUntil(idle, 5s)) << "the encode job did not end";
    // Only steps that really began are counted. A second run would mean the unit had gone back to
    // waiting and been queued again.
    EXPECT_EQ(runs.load(), 1);
    EXPECT_EQ(pipeline->find_unit(unit.unit_id)->state, S::Encoded);
    EXPECT_EQ(pipeline_store::read_manifest(pipeline->store(), "p1")->units.at(0).state, S::Encoded);
    pipeline->shutdown();
  }
}

// Setting the same project again while a slow encode runs must neither undo nor repeat it.
TEST(Recovery, AUnitAWorkerHoldsKeepsWhatTheWorkerMakesOfIt) {
  TempDir program;
  PipelineUnit unit = unit_in(program.path(), "p1", "cam-1", S::PendingEncode);
  write_bytes(unit.raw_path, 24);
  store_manifest(program.path(), "p1", {unit});
  std::atomic<int> runs{0};
  std::atomic<bool> encoding{false};
  PipelineOptions options = PipelineOptions::in_program_folder(program.path());
  // Only uploads are switched off; the encoder pool keeps its default size, as this test needs a
  // real worker.
  options.upload_workers = 0;
  options.encode_job = [&](CapturePipeline& pipeline, const std::string& id) {
    auto begun = pipeline.begin_unit_step(id, {S::PendingEncode}, S::Encoding);
    if (!begun || !*begun) return;
    ++runs;
    encoding = true;
    // The pause keeps the unit in the encoding state, its raw file still in place, while the test
    // sets the session again.
    std::this_thread::sleep_for(1500ms);
    write_text((*begun)->video_path, "encoded video");
    fs::remove((*begun)->raw_path);
    auto state = pipeline.lock_state();
    PipelineUnit* stored = pipeline_store::find_unit_mut(state->manifest, id);
    // The unit is looked up anew because the session request may have replaced the manifest in the
    // meantime; a copy or pointer from before the pause would be out of date.
    if (!stored) return;
    stored->state = S::Encoded;
    stored->stamp();
    (void)pipeline.touch_and_persist(state->manifest);
  };
  auto pipeline = CapturePipeline::create(std::move(options));
  ASSERT_TRUE(pipeline->set_session(session_request("p1")));
  // The second request must come after the job has begun, or the unit would still be waiting and
  // not held.
  ASSERT_TRUE(vrex::testing::waitUntil([&] { return encoding.load(); }, 5s));
  ASSERT_TRUE(pipeline->set_session(session_request("p1")));
  // For a unit nobody holds, encoding with a raw file present means going back to the queue. An
  // empty queue shows that the held unit was passed over.
  EXPECT_TRUE(pipeline->waiting_encode_ids().empty());
  ASSERT_TRUE(vrex::testing::waitUntil([&] { return pipeline->find_unit(unit.unit_id)->state == S::Encoded; }, 5s));
  // Leaves time for a wrongly queued second job to start, so that the count of one run below means
  // something.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(pipeline->find_unit(unit.unit_id)->state, S::Encoded);
  EXPECT_TRUE(fs::exists(unit.video_path));
  EXPECT_EQ(runs.load(), 1);
  // The job refers to counters local to this test, so the workers are stopped while those still
  // exist.
  pipeline->shutdown();
}

}  // namespace
}  // namespace zanthore
