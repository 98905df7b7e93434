/*
 * Checks how the capture pipeline's store keeps its state on disk: one JSON manifest for a project
 * and a shared index that summarises the manifests. The first group of tests works on pure
 * functions, such as serialisation, file naming and list updates; the later ones drive a store in
 * a temporary folder. Control mostly runs through persist, which writes the manifest first, then
 * loads the index, rebuilding it from the manifests if needed, and writes it back with the
 * project's new entry. Tests then damage files, plant links or inject failing renames and check
 * what survives. File contents are compared directly, so format changes show up here.
 */
#include "capture_pipeline/pipeline_store.h"
#include "common/strict_json.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>

#include "capture_pipeline/tests/pipeline_test_support.h"
#include "common/error_code.h"
#include "vrex_testing/Allowance.h"

namespace zanthore {
namespace {

namespace fs = std::filesystem;
using testing_support::LogTail;
using testing_support::sample_unit;
using testing_support::write_text;

// Rebuilds the unit id from the given ids, since the sample's own id would no longer match.
// Projector, location and mode stay the sample's, so device "b" of user "u1" in "p1" gets
// "p1:u1:b:2:L1:image". The state is not part of the id, and the file paths remain those of the
// sample.
PipelineUnit unit_in(std::string_view project, std::string_view user, std::string_view device,
                     PipelineUnitState state) {
  PipelineUnit unit = sample_unit();
  unit.project_id = std::string(project);
  unit.user_id = std::string(user);
  unit.device_id = std::string(device);
  unit.unit_id = pipeline_unit_id(project, user, device, unit.projector_id, unit.location_id, unit.mode);
  unit.state = state;
  return unit;
}

// Leaves the update time empty, which lets tests tell a manifest that has been stamped by persist
// from one that has not.
PipelineManifest manifest_of(std::string_view project, std::vector<PipelineUnit> units = {}) {
  return PipelineManifest{std::string(project), std::move(units), ""};
}

// A store in a fresh folder: data root "pipeline", capture cache "vrex/3dmapping".
class PipelineStoreTest : public ::testing::Test {
 protected:
  fs::path root() const { return dir.path() / "pipeline"; }
  fs::path cache() const { return dir.path() / "vrex" / "3dmapping"; }
  fs::path index_file() const { return root() / "index.json"; }

  // Parses the file itself instead of calling load_index, because that call would rebuild a broken
  // index and hide the very damage a test looks for.
  PipelineIndex read_index() const {
    auto value = parse_strict_json(readFile(index_file()));
    EXPECT_TRUE(value) << value.error();
    // A failed parse falls back to an empty value so the helper never dereferences an error; the
    // EXPECT above has already recorded the failure.
    auto index = pipeline_record_from_json<PipelineIndex>(value ? *value : Json());
    EXPECT_TRUE(index) << index.error();
    return index ? *index : PipelineIndex{};
  }
  std::vector<std::string> indexed_projects() const {
    std::vector<std::string> ids;
    for (const auto& entry : read_index().projects) ids.push_back(entry.project_id);
    return ids;
  }

  // Must be declared before the store: members are initialised in declaration order, and the
  // store's initialiser calls root() and cache(), which both read this folder's path.
  TempDir dir;
  PipelineStore store{root(), cache()};
};

// Fixes key order, two-space indentation and the missing final newline. The device name covers two
// escaping rules at once: the quote gets a backslash, while "é" is written as plain UTF-8. Inside
// the raw literal a backslash is an ordinary character, so the expected text holds it exactly as
// the file does.
TEST(PipelineStoreFiles, ManifestAndIndexHaveTheirExactBytes) {
  PipelineUnit unit = sample_unit();
  unit.device_name = "Kamera \"é\"";
  PipelineManifest manifest{"p1", {unit}, "2025-01-05T09:30:15.100Z"};
  const std::string expected_manifest = R"({
  "projectId": "p1",
  "units": [
    {
      "unitId": "p1:u1:cam-1:2:L1:image",
      "batchId": "batch-7",
      "projectId": "p1",
      "userId": "u1",
      "deviceId": "cam-1",
      "deviceName": "Kamera \"é\"",
      "projectorId": 2,
      "locationId": "L1",
      "mode": "image",
      "width": 1280,
      "height": 1024,
      "expectedFrameCount": 24,
      "frameCount": 24,
      "rawPath": "/opt/zc/vrex/3dmapping/u1/p1/capture/cam-1/2/L1/frames.raw",
      "rawSize": 31457280,
      "videoPath": "/opt/zc/vrex/3dmapping/u1/p1/capture/cam-1/2/L1/video.mp4",
      "thumbPath": "/opt/zc/vrex/3dmapping/u1/p1/capture/cam-1/2/L1/thumb.jpg",
      "packageManifestPath": "/opt/zc/vrex/3dmapping/u1/p1/capture/cam-1/2/L1/manifest.json",
      "remoteVideoName": "vrex/3dmapping/u1/p1/capture/cam-1/2/L1/video.mp4",
      "remoteThumbName": "vrex/3dmapping/u1/p1/capture/cam-1/2/L1/thumb.jpg",
      "captureTimestamp": "2025-01-05T09:30:10.000Z",
      "serverHost": "https://api.example",
      "remoteVideoUrl": "https://store.example/v?sig=1",
      "remoteThumbUrl": "https://store.example/t?sig=1",
      "deviceLocationSynced": false,
      "state": "encoded",
      "error": "",
      "attempts": 3,
      "createdAt": "2025-01-05T09:30:11.000Z",
      "updatedAt": "2025-01-05T09:30:15.042Z",
      "updatedAtMs": 1736070615042
    }
  ],
  "updatedAt": "2025-01-05T09:30:15.100Z"
})";
  EXPECT_EQ(pipeline_store::manifest_json(manifest), expected_manifest);
  // An empty list stays on one line as [] instead of being opened over several.
  EXPECT_EQ(pipeline_store::manifest_json(manifest_of("p2")),
            "{\n  \"projectId\": \"p2\",\n  \"units\": [],\n  \"updatedAt\": \"\"\n}");

  // The positional values after the user ids are pending encode, pending upload, uploaded and
  // failed. Distinct numbers from 1 to 4 make swapped fields visible in the expected text.
  PipelineIndex index{{PipelineIndexEntry{"p1", {"a", "b"}, 1, 2, 3, 4, "2025-01-05T09:30:15.100Z", 1736070615100},
                       PipelineIndexEntry{"p2", {}, 0, 0, 0, 0, "", 0}},
                      "2025-01-05T09:30:15.101Z"};
  const std::string expected_index = R"({
  "projects": [
    {
      "projectId": "p1",
      "userIds": [
        "a",
        "b"
      ],
      "pendingEncode": 1,
      "pendingUpload": 2,
      "uploaded": 3,
      "failed": 4,
      "updatedAt": "2025-01-05T09:30:15.100Z",
      "updatedAtMs": 1736070615100
    },
    {
      "projectId": "p2",
      "userIds": [],
      "pendingEncode": 0,
      "pendingUpload": 0,
      "uploaded": 0,
      "failed": 0,
      "updatedAt": "",
      "updatedAtMs": 0
    }
  ],
  "updatedAt": "2025-01-05T09:30:15.101Z"
})";
  EXPECT_EQ(pipeline_store::index_json(index), expected_index);
}

// Letters, digits, '-', '.' and '_' stay as they are; other bytes become a percent sign and two
// hex digits. Escaping is by byte, so "é" gives %C3%A9, and '%' itself becomes %25, which keeps an
// id that already looks escaped distinct. An empty id shares its file with "unknown". The id ".."
// cannot act as a parent folder because the prefix and suffix make it part of a longer name.
TEST(PipelineStoreFiles, ManifestFileNameEscapesEveryOtherByte) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "manifest-unknown.json"},        {"unknown", "manifest-unknown.json"}, {"a/b c", "manifest-a%2Fb%20c.json"},
      {"P-1.x_y", "manifest-P-1.x_y.json"}, {"é%", "manifest-%C3%A9%25.json"},    {"..", "manifest-...json"},
  };
  for (const auto& [project, name] : cases) {
    EXPECT_EQ(pipeline_store::manifest_file_name(project), name) << project;
    EXPECT_EQ(pipeline_store::manifest_path("/data", project), fs::path("/data") / name);
  }
}

// A state can feed two counters or none. FailedUpload counts as failed and also as pending upload,
// since it still waits to be sent, whereas FailedEncode counts only as failed. The four states of
// work in progress in the third row are not counted. In the last row two PendingEncode give 2, and
// Encoded, Uploaded and FailedEncode add 1 each to pending upload, uploaded and failed.
TEST(PipelineStoreFiles, IndexEntryCountsStatesAndSortsUsers) {
  using S = PipelineUnitState;
  struct Case {
    std::vector<S> states;
    std::uint64_t pending_encode, pending_upload, uploaded, failed;
  };
  const Case cases[] = {
      {{}, 0, 0, 0, 0},
      {{S::FailedUpload}, 0, 1, 0, 1},
      {{S::Uploading, S::Capturing, S::Encoding, S::Recording}, 0, 0, 0, 0},
      {{S::PendingEncode, S::PendingEncode, S::Encoded, S::Uploaded, S::FailedEncode}, 2, 1, 1, 1},
  };
  for (const auto& c : cases) {
    PipelineManifest manifest = manifest_of("p1");
    for (std::size_t i = 0; i < c.states.size(); ++i) {
      // A device name per position gives the units different ids, so two units in the same state
      // remain two units.
      manifest.units.push_back(unit_in("p1", "u1", "cam-" + std::to_string(i), c.states[i]));
    }
    const auto entry = pipeline_store::index_entry(manifest, 42);
    EXPECT_EQ(entry.pending_encode, c.pending_encode);
    EXPECT_EQ(entry.pending_upload, c.pending_upload);
    EXPECT_EQ(entry.uploaded, c.uploaded);
    EXPECT_EQ(entry.failed, c.failed);
    EXPECT_EQ(entry.updated_at_ms, 42u);
  }
  // Users arrive as b, blank, a, b and come out as a, b: blanks are dropped, repeats merged and
  // the rest sorted.
  PipelineManifest users =
      manifest_of("p1", {unit_in("p1", "b", "c1", S::Encoded), unit_in("p1", "", "c2", S::Encoded),
                         unit_in("p1", "a", "c3", S::Encoded), unit_in("p1", "b", "c4", S::Encoded)});
  users.updated_at = "2025-01-05T09:30:15.100Z";
  const auto entry = pipeline_store::index_entry(users, 1);
  EXPECT_EQ(entry.user_ids, (std::vector<std::string>{"a", "b"}));
  // The text time is taken from the manifest, while the millisecond time is whatever the caller
  // passes in.
  EXPECT_EQ(entry.updated_at, users.updated_at);
}

// Order matters to readers of these lists, so an update must keep its position and only a new item
// goes to the end.
TEST(PipelineStoreFiles, ListOperationsReplaceInPlaceOrAppend) {
  PipelineManifest manifest = manifest_of(
      "p1", {unit_in("p1", "u", "a", PipelineUnitState::Encoded), unit_in("p1", "u", "b", PipelineUnitState::Encoded)});
  // Has the same unit id as the first unit although its state differs, so inserting it replaces
  // that unit and the list grows only with device "c", from two to three.
  PipelineUnit replaced = unit_in("p1", "u", "a", PipelineUnitState::Uploaded);
  pipeline_store::insert_unit(manifest, replaced);
  pipeline_store::insert_unit(manifest, unit_in("p1", "u", "c", PipelineUnitState::Capturing));
  ASSERT_EQ(manifest.units.size(), 3u);
  EXPECT_EQ(manifest.units[0], replaced);
  EXPECT_EQ(manifest.units[2].device_id, "c");
  ASSERT_NE(pipeline_store::find_unit_mut(manifest, manifest.units[1].unit_id), nullptr);
  // The result points into the manifest's own vector. Changes made through it alter the manifest,
  // and adding a unit afterwards may leave it dangling.
  EXPECT_EQ(pipeline_store::find_unit_mut(manifest, manifest.units[1].unit_id), &manifest.units[1]);
  EXPECT_EQ(pipeline_store::find_unit_mut(manifest, "nope"), nullptr);

  // Same rule for index entries, matched by project id: p1 changes from 1 to 9 in place and p3 is
  // appended behind p2.
  std::vector<PipelineIndexEntry> entries{{"p1", {}, 1, 0, 0, 0, "", 0}, {"p2", {}, 2, 0, 0, 0, "", 0}};
  pipeline_store::upsert_index_entry(entries, {"p1", {}, 9, 0, 0, 0, "", 0});
  pipeline_store::upsert_index_entry(entries, {"p3", {}, 3, 0, 0, 0, "", 0});
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].pending_encode, 9u);
  EXPECT_EQ(entries[2].project_id, "p3");
}

TEST(PipelineStoreFiles, ManifestAndIndexReadersFollowTheirDefaultsAndRequiredKeys) {
  // Folds parse errors and record errors into one "err ..." string, so a row can expect a message
  // without saying which of the two steps rejects the text. Success reads as id, unit count and
  // update time.
  const auto manifest = [](std::string_view text) {
    auto value = parse_strict_json(text);
    if (!value) return std::string("err ") + value.error();
    auto record = pipeline_record_from_json<PipelineManifest>(*value);
    return record ? record->project_id + "|" + std::to_string(record->units.size()) + "|" + record->updated_at
                  : "err " + record.error();
  };
  EXPECT_EQ(manifest(R"({"projectId":"p1"})"), "p1|0|");
  // A record may also be written as an array whose elements stand for the fields in order; missing
  // trailing elements take their defaults.
  EXPECT_EQ(manifest(R"(["p1"])"), "p1|0|");
  EXPECT_EQ(manifest(R"({"units":[]})"), "err missing field `projectId`");
  // An absent list defaults to empty, but an explicit null is an error, so the two are not
  // interchangeable.
  EXPECT_EQ(manifest(R"({"projectId":"p1","units":null})"), "err invalid type: null, expected a sequence");
  EXPECT_TRUE(manifest(R"({"projectId":"p1","projectId":"p2"})")
                  .starts_with("err duplicate field `projectId` at line 1 column "));
  // Anything but white space after the first value is rejected, even if it would be valid JSON by
  // itself.
  EXPECT_EQ(manifest(R"({"projectId":"p1"} {})").substr(0, 4), "err ");
  EXPECT_EQ(manifest("").substr(0, 4), "err ");
  // Nesting depth is bounded, so 200 open brackets end in an ordinary error instead of using up
  // the stack.
  EXPECT_TRUE(
      manifest(std::string(200, '[') + std::string(200, ']')).starts_with("err recursion limit exceeded at line 1"));

  const auto index = [](std::string_view text) {
    auto value = parse_strict_json(text);
    if (!value) return std::string("err ") + value.error();
    auto record = pipeline_record_from_json<PipelineIndex>(*value);
    return record ? std::to_string(record->projects.size()) + "|" +
                        (record->projects.empty() ? "" : std::to_string(record->projects[0].updated_at_ms))
                  : "err " + record.error();
  };
  // Holds the keys an index entry needs. The millisecond time is left out because it alone may be
  // absent here, and then reads as 0. The text time is required in an entry, unlike in a manifest,
  // where it defaults to empty.
  const std::string full =
      R"("projectId":"p1","userIds":[],"pendingEncode":0,"pendingUpload":0,"uploaded":0,"failed":0,"updatedAt":"")";
  EXPECT_EQ(index(R"({"projects":[{)" + full + "}]}"), "1|0");
  EXPECT_EQ(index(R"({"projects":[{)" + full + R"(,"updatedAtMs":5}]})"), "1|5");
  EXPECT_EQ(
      index(
          R"({"projects":[{"projectId":"p1","userIds":[],"pendingEncode":0,"pendingUpload":0,"uploaded":0,"failed":0}]})"),
      "err missing field `updatedAt`");
  // The second "failed" is also negative, yet the repeat is what gets reported.
  EXPECT_TRUE(index(R"({"projects":[{)" + full + R"(,"failed":-1}]})")
                  .starts_with("err duplicate field `failed` at line 1 column "));
  EXPECT_EQ(index("{}"), "0|");
}

// Follows one persist from the caller's manifest to both files. The update time is set on a copy,
// so the caller's manifest stays empty there, while the stored manifest and its index entry carry
// the same stamp.
TEST_F(PipelineStoreTest, PersistWritesTheManifestThenTheIndexAndLeavesTheCallersCopy) {
  const PipelineManifest manifest =
      manifest_of("a/b c", {unit_in("a/b c", "u2", "cam", PipelineUnitState::FailedUpload)});
  ASSERT_TRUE(pipeline_store::persist(store, manifest));
  EXPECT_TRUE(manifest.updated_at.empty());

  auto stored = pipeline_store::read_manifest(store, "a/b c");
  ASSERT_TRUE(stored) << stored.error();
  EXPECT_EQ(stored->project_id, "a/b c");
  EXPECT_EQ(stored->units, manifest.units);
  // The length of a UTC time with milliseconds, such as 2025-01-05T09:30:15.100Z.
  EXPECT_EQ(stored->updated_at.size(), 24u);
  EXPECT_TRUE(fs::exists(root() / "manifest-a%2Fb%20c.json"));

  const auto index = read_index();
  ASSERT_EQ(index.projects.size(), 1u);
  EXPECT_EQ(index.projects[0].project_id, "a/b c");
  EXPECT_EQ(index.projects[0].user_ids, std::vector<std::string>{"u2"});
  EXPECT_EQ(index.projects[0].pending_upload, 1u);
  EXPECT_EQ(index.projects[0].failed, 1u);
  EXPECT_EQ(index.projects[0].updated_at, stored->updated_at);
  EXPECT_GT(index.projects[0].updated_at_ms, 0u);
  // Files are written under a temporary name and renamed into place, so a finished persist must
  // leave no temporary file behind.
  for (const auto& entry : fs::directory_iterator(root())) {
    EXPECT_FALSE(entry.path().string().ends_with(".tmp")) << entry.path();
  }

  // A project whose list became empty keeps its file; another project's entry stays.
  ASSERT_TRUE(pipeline_store::persist(store, manifest_of("p2")));
  ASSERT_TRUE(pipeline_store::persist(store, manifest_of("a/b c")));
  // The emptied project keeps its entry and its first place; only its counters fall to zero.
  EXPECT_EQ(indexed_projects(), (std::vector<std::string>{"a/b c", "p2"}));
  EXPECT_EQ(read_index().projects[0].failed, 0u);

  // Absent: an empty manifest of the project asked for.
  auto absent = pipeline_store::read_manifest(store, "p9");
  ASSERT_TRUE(absent);
  // A missing file is not an error, and the empty result has no update time because nothing was
  // stored.
  EXPECT_EQ(*absent, manifest_of("p9"));
}

// The index can be derived again from the manifests, so losing it must not lose projects. Each
// round spoils it in another way: missing, cut off, valid but empty, and an entry without its
// required keys. From the second round on p3 has a manifest too, so the rebuild finds it and the
// update must replace that entry, not add a second.
TEST_F(PipelineStoreTest, IndexIsRebuiltWhenMissingCorruptOrEmpty) {
  ASSERT_TRUE(
      pipeline_store::persist(store, manifest_of("p1", {unit_in("p1", "u", "c", PipelineUnitState::Uploaded)})));
  ASSERT_TRUE(pipeline_store::persist(store, manifest_of("p2")));
  const std::string broken_index[] = {"", "{\"projects\": [", "{\"projects\": []}",
                                      "{\"projects\": [{\"projectId\": \"p1\"}]}"};
  for (const std::string& text : broken_index) {
    if (text.empty()) {
      fs::remove(index_file());
    } else {
      write_text(index_file(), text);
    }
    LogTail log;
    ASSERT_TRUE(pipeline_store::persist(store, manifest_of("p3"))) << text;
    EXPECT_EQ(indexed_projects(), (std::vector<std::string>{"p1", "p2", "p3"})) << text;
    // The p1 manifest is not persisted again in the loop, so this count can only come from reading
    // its file during the rebuild.
    EXPECT_EQ(read_index().projects[0].uploaded, 1u);
    // A warning is expected only for text that cannot be read as an index. A missing file and a
    // valid empty list are rebuilt silently; the empty list is excluded by name because it
    // contains a bracket too.
    const bool corrupt = text.find('[') != std::string::npos && text != "{\"projects\": []}";
    EXPECT_EQ(log.text().find("CapturePipeline: manifest '" + index_file().string() +
                              "' is corrupt and will be rebuilt.") != std::string::npos,
              corrupt)
        << text;
  }
}

// A rebuild picks files by name, directly in the data root, and takes the project id from the
// content. That is why "manifest-.json" counts as "blank-name", while the temporary files, the
// notes and the manifest in the subfolder are passed over.
TEST_F(PipelineStoreTest, RebuildReadsOnlyManifestFilesAndTheLaterOfTwoWins) {
  write_text(root() / "manifest-.json", pipeline_store::manifest_json(manifest_of("blank-name")));
  write_text(root() / "manifest-P1.json.tmp", pipeline_store::manifest_json(manifest_of("from-tmp")));
  write_text(root() / "index.json.tmp", "{\"projects\": [");
  write_text(root() / "notes.txt", "not a manifest");
  write_text(root() / "manifest-a.json", pipeline_store::manifest_json(manifest_of(
                                             "same", {unit_in("same", "u", "c", PipelineUnitState::Encoded)})));
  write_text(root() / "manifest-b.json", pipeline_store::manifest_json(manifest_of(
                                             "same", {unit_in("same", "u", "c", PipelineUnitState::Uploaded)})));
  fs::create_directories(root() / "sub");
  write_text(root() / "sub" / "manifest-deep.json", pipeline_store::manifest_json(manifest_of("deep")));

  // Calling load_index directly bypasses persist, so the test takes the manifest lock itself and
  // holds it to the end. Reading the index file below does not need the lock.
  auto guard = store.manifest_lock().lock();
  ASSERT_TRUE(guard);
  auto index = pipeline_store::load_index(store);
  ASSERT_TRUE(index) << index.error();
  ASSERT_EQ(index->projects.size(), 2u);
  EXPECT_EQ(index->projects[0].project_id, "blank-name");
  EXPECT_EQ(index->projects[1].project_id, "same");
  // Both files claim the project "same". The entry from manifest-b.json replaces the one from
  // manifest-a.json instead of being added to it, which gives uploaded 1 and pending upload 0.
  EXPECT_EQ(index->projects[1].uploaded, 1u);
  EXPECT_EQ(index->projects[1].pending_upload, 0u);
  // A rebuild also saves its result; the file on disk must already match what load_index returned.
  EXPECT_EQ(read_index(), *index);
}

// Two manifests are unreadable in different ways: p1 has a number where a unit id string belongs,
// and p0 lacks its project id. Neither may stop another project's persist, and the damaged bytes
// must survive until someone can look at them.
TEST_F(PipelineStoreTest, CorruptManifestIsLoggedTwiceKeptAsideAndNotLost) {
  const std::string corrupt = "{\"projectId\": \"p1\", \"units\": [{\"unitId\": 5}]}";
  write_text(root() / "manifest-p1.json", corrupt);
  write_text(root() / "manifest-p0.json", "{\"units\": []}");

  LogTail log;
  // No index exists yet, so this persist triggers a rebuild that reads both bad files.
  ASSERT_TRUE(pipeline_store::persist(store, manifest_of("p2")));
  const std::string lines = log.text();
  const auto corrupt_line = lines.find("CapturePipeline: manifest '" + (root() / "manifest-p1.json").string() +
                                       "' is corrupt and will be rebuilt. error='invalid type: integer `5`");
  const auto skip_line =
      lines.find("CapturePipeline: skipping unreadable manifest '" + (root() / "manifest-p1.json").string() + "'.");
  ASSERT_NE(corrupt_line, std::string::npos) << lines;
  ASSERT_NE(skip_line, std::string::npos) << lines;
  EXPECT_LT(corrupt_line, skip_line);
  EXPECT_NE(lines.find("missing field `projectId`"), std::string::npos);
  EXPECT_EQ(indexed_projects(), std::vector<std::string>{"p2"});
  // A rebuild only reads the manifests. The damaged file is moved aside later, when its own
  // project is persisted and would otherwise overwrite it.
  EXPECT_EQ(readFile(root() / "manifest-p1.json"), corrupt);

  // The session's project reads as empty, and its next persist keeps the old file aside.
  auto empty = pipeline_store::read_manifest(store, "p1");
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, manifest_of("p1"));
  LogTail aside_log;
  ASSERT_TRUE(pipeline_store::persist(store, manifest_of("p1", {unit_in("p1", "u", "c", PipelineUnitState::Encoded)})));
  std::vector<fs::path> kept;
  for (const auto& entry : fs::directory_iterator(root())) {
    if (entry.path().filename().string().starts_with("manifest-p1.json.corrupt-")) kept.push_back(entry.path());
  }
  ASSERT_EQ(kept.size(), 1u);
  // The file is moved whole, so the kept copy has the same bytes as the damaged original.
  EXPECT_EQ(readFile(kept[0]), corrupt);
  EXPECT_NE(aside_log.text().find("' could not be read and is kept as '" + kept[0].string() + "'."), std::string::npos);
  EXPECT_EQ(pipeline_store::read_manifest(store, "p1")->units.size(), 1u);

  // A rebuild passes over the kept file.
  fs::remove(index_file());
  ASSERT_TRUE(pipeline_store::persist(store, manifest_of("p2")));
  EXPECT_EQ(indexed_projects(), (std::vector<std::string>{"p1", "p2"}));
  // Later persists of the now sound file keep nothing more aside.
  ASSERT_TRUE(pipeline_store::persist(store, manifest_of("p1")));
  int corrupt_files = 0;
  for (const auto& entry : fs::directory_iterator(root()))
    corrupt_files += entry.path().string().find(".corrupt-") != std::string::npos;
  // Still one after a further persist, which shows that only an unreadable file is set aside and
  // not each earlier version.
  EXPECT_EQ(corrupt_files, 1);
}

// Nothing reads the manifest before persist here, so persist has to discover the damage itself and
// cannot rely on an earlier read having noted it.
TEST_F(PipelineStoreTest, CorruptManifestFoundFirstByPersistIsKeptAsideToo) {
  write_text(root() / "manifest-p1.json", "not json");
  ASSERT_TRUE(pipeline_store::persist(store, manifest_of("p1")));
  int kept = 0;
  for (const auto& entry : fs::directory_iterator(root())) {
    if (entry.path().filename().string().starts_with("manifest-p1.json.corrupt-")) {
      ++kept;
      EXPECT_EQ(readFile(entry.path()), "not json");
    }
  }
  EXPECT_EQ(kept, 1);
}

// Damage is contained to the unit it touches: the readable units are returned, and a flag tells
// the caller that something was lost. Each row rewrites the same file and lists the devices that
// should remain.
TEST_F(PipelineStoreTest, ADamagedManifestKeepsEveryUnitThatReadsOnItsOwn) {
  const auto unit = [](std::string_view device) { return unit_in("p1", "u1", device, PipelineUnitState::Encoded); };
  const std::string whole = pipeline_store::manifest_json(manifest_of("p1", {unit("a"), unit("b"), unit("c")}));
  // The text with `change` made to unit b's object.
  const auto in_b = [&](std::string_view from, std::string_view to) {
    std::string text = whole;
    // The search begins at unit b's id because the same keys and values also occur in unit a, and
    // a search from the top would change that one.
    const auto at = text.find(std::string(from), text.find("\"unitId\": \"p1:u1:b:"));
    return text.replace(at, from.size(), to);
  };
  std::string earlier = whole;
  // Builds a file that lacks four optional keys by cutting them from the text of the units.
  for (const char* key : {"remoteVideoUrl", "remoteThumbUrl", "deviceLocationSynced", "updatedAtMs"}) {
    for (auto at = earlier.find(std::string(",\n      \"") + key); at != std::string::npos;
         at = earlier.find(std::string(",\n      \"") + key)) {
      // Cuts from the comma before the key up to the comma or line end after its value. Taking the
      // leading comma keeps the JSON valid even for updatedAtMs, the last key, which has no comma
      // behind it.
      earlier.erase(at, earlier.find_first_of(",\n", earlier.find(':', at)) - at);
    }
  }
  // Array form of a manifest: project id, units, update time. The first unit has no usable id, so
  // the log names it '?', and the second is a complete object that must still be read.
  const std::string array_form = R"(["p1",[{"unitId":5},)" + to_json(unit("c")) + R"(],"2025-01-05T09:30:15.042Z"])";
  struct Row {
    const char* what;
    std::string text;
    bool damaged;
    std::vector<std::string> devices;  // of the units that read
    std::string log;                   // a line the reading logs
  };
  // Unit numbers in the log count from 0, so unit 1 is b. The cut-off row ends 40 bytes after the
  // start of b's id line, just inside the next key, which leaves only a complete. A single bad
  // unit is logged by position and id, whereas broken JSON is reported for the whole file.
  const Row rows[] = {
      {"this version's file", whole, false, {"a", "b", "c"}, ""},
      {"a file without the keys that may be absent", earlier, false, {"a", "b", "c"}, ""},
      {"a key written twice", in_b("\"batchId\": ", "\"batchId\": \"again\",\n      \"batchId\": "), true, {"a", "c"},
       "CapturePipeline: unit 1 ('p1:u1:b:2:L1:image') of manifest '" + (root() / "manifest-p1.json").string() +
           "' could not be read and is set aside: duplicate field `batchId`"},
      {"a state this version does not know", in_b("\"encoded\"", "\"paused\""), true, {"a", "c"},
       "CapturePipeline: unit 1 ('p1:u1:b:2:L1:image') of manifest"},
      {"a file cut off inside a unit", whole.substr(0, whole.find("\"unitId\": \"p1:u1:b:") + 40), true, {"a"},
       "is corrupt and will be rebuilt"},
      {"the array form with a bad unit", array_form, true, {"c"}, "unit 0 ('?') of manifest"},
      {"no manifest at all", "[1, 2", true, {}, "is corrupt and will be rebuilt"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    write_text(root() / "manifest-p1.json", row.text);
    LogTail log;
    auto read = pipeline_store::read_project_manifest(store, "p1");
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(read->damaged, row.damaged);
    // The project id is the one asked for, even when the text yields nothing at all.
    EXPECT_EQ(read->manifest.project_id, "p1");
    std::vector<std::string> devices;
    for (const auto& u : read->manifest.units) devices.push_back(u.device_id);
    EXPECT_EQ(devices, row.devices);
    if (!row.log.empty()) {
      EXPECT_NE(log.text().find(row.log), std::string::npos) << log.text();
    }
    // Only the untouched file is compared field by field; the shortened one reads with defaults in
    // place of the removed keys.
    if (row.text == whole) {
      EXPECT_EQ(read->manifest.units.at(1), unit("b"));
    }
  }
}

// Writing through a link at a temporary name would overwrite the file it points to. The links sit
// at the names used for both the index and the manifest, so each write has to replace its link.
TEST_F(PipelineStoreTest, LinksPlantedAsTemporaryFilesAreReplacedNotFollowed) {
  const fs::path outside = dir.path() / "outside";
  write_text(outside / "a", "not the program's");
  write_text(outside / "b", "not the program's either");
  ASSERT_TRUE(pipeline_store::persist(store, manifest_of("p1")));
  // Widens the old manifest's permissions first, to prove that the new file does not inherit them.
  fs::permissions(root() / "manifest-p1.json", fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
  fs::create_symlink(outside / "a", root() / "index.json.tmp");
  fs::create_symlink(outside / "b", root() / "manifest-p1.json.tmp");

  const PipelineManifest manifest = manifest_of("p1", {unit_in("p1", "u", "c", PipelineUnitState::Encoded)});
  ASSERT_TRUE(pipeline_store::persist(store, manifest));
  EXPECT_EQ(readFile(outside / "a"), "not the program's");
  EXPECT_EQ(readFile(outside / "b"), "not the program's either");
  EXPECT_EQ(pipeline_store::read_manifest(store, "p1")->units, manifest.units);
  EXPECT_EQ(indexed_projects(), std::vector<std::string>{"p1"});
  // The store's files belong to the user that runs the program alone.
  for (const fs::path& file : {root() / "manifest-p1.json", index_file()}) {
    // Checked before the permissions because fs::status follows links and would report the
    // target's mode.
    EXPECT_FALSE(fs::is_symlink(file)) << file;
    EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write)
        << file;
  }
}

// The two writes are not one transaction. The manifest goes first, so its failure leaves the index
// as it was, while an index failure leaves the new manifest in place and is still returned to the
// caller.
TEST_F(PipelineStoreTest, FailedManifestWriteLeavesTheIndexAndFailedIndexWriteKeepsTheManifest) {
  ASSERT_TRUE(pipeline_store::persist(store, manifest_of("p1")));
  const std::string index_before = readFile(index_file());
  // A non-empty folder where the manifest belongs: the rename onto it fails three times.
  fs::create_directories(root() / "manifest-p2.json" / "inside");
  auto failed = pipeline_store::persist(store, manifest_of("p2"));
  ASSERT_FALSE(failed);
  EXPECT_TRUE(is_error_code(failed.error(), "pipeline.rename_failed")) << failed.error();
  EXPECT_EQ(readFile(index_file()), index_before);

  // A folder where the index belongs: the new manifest stays.
  fs::remove(index_file());
  fs::create_directories(index_file() / "inside");
  const PipelineManifest changed = manifest_of("p1", {unit_in("p1", "u", "c", PipelineUnitState::Encoded)});
  auto index_failed = pipeline_store::persist(store, changed);
  ASSERT_FALSE(index_failed);
  // An index that exists but cannot be read as a file is an error, unlike one with bad content,
  // which is rebuilt.
  EXPECT_TRUE(is_error_code(index_failed.error(), "pipeline.file_read_failed")) << index_failed.error();
  EXPECT_EQ(pipeline_store::read_manifest(store, "p1")->units, changed.units);
}

// A regular file stands where the parent folder should be, so the data root cannot be created
// beneath it. The error is an envelope whose parameters name the root itself.
TEST_F(PipelineStoreTest, DataRootThatCannotBeCreatedFailsPersistWithItsPath) {
  write_text(dir.path() / "blocked", "a file");
  PipelineStore blocked(dir.path() / "blocked" / "pipeline", cache());
  auto failed = pipeline_store::persist(blocked, manifest_of("p1"));
  ASSERT_FALSE(failed);
  const auto error = parse_envelope(failed.error());
  ASSERT_TRUE(error) << failed.error();
  EXPECT_EQ(error->code(), "pipeline.dir_create_failed");
  EXPECT_EQ(error->params().at("path"), (dir.path() / "blocked" / "pipeline").string());

  // A poisoned lock makes persist fail before it touches the disk. The data root is still absent
  // afterwards, which also shows that constructing a store creates no folder.
  store.manifest_lock().poison_for_testing();
  EXPECT_EQ(pipeline_store::persist(store, manifest_of("p1")).error(),
            state_poisoned_error("capture_pipeline.manifest"));
  EXPECT_FALSE(fs::exists(root()));
}

// Renames and removals that fail a set number of times, each with its own error.
class FlakyFileOperations : public pipeline_store::FileOperations {
 public:
  // Failures are used up in the order given, by renames and removals alike. An empty list gives a
  // plain call counter.
  explicit FlakyFileOperations(std::deque<std::errc> failures) : failures_(std::move(failures)) {}
  std::error_code rename(const fs::path& from, const fs::path& to) const override {
    // The qualified call runs the base class's real rename; an unqualified one would come back to
    // this override.
    return next([&] { return FileOperations::rename(from, to); });
  }
  std::error_code remove(const fs::path& path) const override {
    return next([&] { return FileOperations::remove(path); });
  }
  int calls() const { return calls_; }

 private:
  // Counts the call, then either runs the real operation or returns the next queued error without
  // touching any file. Three queued errors therefore defeat all three tries, while two let the
  // third succeed.
  template <class Real>
  std::error_code next(Real real) const {
    ++calls_;
    if (failures_.empty()) return real();
    const auto failure = failures_.front();
    failures_.pop_front();
    return std::make_error_code(failure);
  }
  // Mutable because the overridden operations are const but have to use up the queue and count.
  mutable std::deque<std::errc> failures_;
  mutable int calls_ = 0;
};

// An operation gets three tries with waits in between. The tests measure elapsed time from below,
// so that dropping the waits would fail, and count the calls, so that a fourth try would fail too.
TEST_F(PipelineStoreTest, RenamesAndDeletesRetryThreeTimesWithTheirWaits) {
  using Clock = std::chrono::steady_clock;
  const auto ms_since = [](Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
  };
  write_text(dir.path() / "a", "a");
  FlakyFileOperations twice({std::errc::permission_denied, std::errc::device_or_resource_busy});
  auto start = Clock::now();
  // The folder "sub" does not exist yet, so the rename has to create the target's parent as well.
  // Two failures must cost at least 150 ms in total.
  ASSERT_TRUE(pipeline_store::rename_file(dir.path() / "a", dir.path() / "sub" / "b", twice));
  EXPECT_GE(ms_since(start), 150);
  EXPECT_LT(std::chrono::milliseconds(ms_since(start)), vrex::testing::roomFor(std::chrono::milliseconds(1000)));
  EXPECT_EQ(twice.calls(), 3);
  EXPECT_EQ(readFile(dir.path() / "sub" / "b"), "a");

  // Three different errors, so the reported one shows which try it came from: the last,
  // cross_device_link.
  FlakyFileOperations thrice(
      {std::errc::permission_denied, std::errc::device_or_resource_busy, std::errc::cross_device_link});
  auto failed = pipeline_store::rename_file(dir.path() / "sub" / "b", dir.path() / "c", thrice);
  ASSERT_FALSE(failed);
  const auto error = parse_envelope(failed.error());
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code(), "pipeline.rename_failed");
  EXPECT_EQ(error->params().at("path"), (dir.path() / "sub" / "b").string());
  EXPECT_EQ(error->params().at("target"), (dir.path() / "c").string());
  EXPECT_EQ(error->params().at("error"), param_text(std::make_error_code(std::errc::cross_device_link)));
  EXPECT_EQ(thrice.calls(), 3);

  FlakyFileOperations untouched({});
  // Deleting a file that is not there succeeds with false, and no removal is attempted.
  auto missing = pipeline_store::delete_file(dir.path() / "missing", untouched);
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);
  EXPECT_EQ(untouched.calls(), 0);

  FlakyFileOperations once({std::errc::device_or_resource_busy});
  start = Clock::now();
  auto deleted = pipeline_store::delete_file(dir.path() / "sub" / "b", once);
  ASSERT_TRUE(deleted);
  // True means a file was really removed, here on the second try after at least 50 ms.
  EXPECT_TRUE(*deleted);
  EXPECT_GE(ms_since(start), 50);
  EXPECT_FALSE(fs::exists(dir.path() / "sub" / "b"));

  write_text(dir.path() / "d", "d");
  FlakyFileOperations stuck(
      {std::errc::permission_denied, std::errc::permission_denied, std::errc::read_only_file_system});
  auto refused = pipeline_store::delete_file(dir.path() / "d", stuck);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(is_error_code(refused.error(), "pipeline.delete_failed"));
  EXPECT_NE(refused.error().find("Read-only file system"), std::string::npos) << refused.error();
  // After the third failure the file is left where it was and the last error's text is returned.
  EXPECT_TRUE(fs::exists(dir.path() / "d"));
}

TEST_F(PipelineStoreTest, PersistRetriesItsRenamesThroughTheStoresSeam) {
  // Shared with the store, so the test can still read the call count after persist has finished.
  auto ops = std::make_shared<FlakyFileOperations>(std::deque<std::errc>{std::errc::device_or_resource_busy});
  PipelineStore flaky(root(), cache(), ops);
  ASSERT_TRUE(pipeline_store::persist(flaky, manifest_of("p1")));
  EXPECT_EQ(ops->calls(), 4);  // the manifest twice, the rebuilt index, the index
  EXPECT_EQ(indexed_projects(), std::vector<std::string>{"p1"});
}

// Covers the limits on deletion: only files inside the capture cache go, the count tells how many
// really went, and a path that leads elsewhere is skipped with a log line instead of failing the
// call.
TEST_F(PipelineStoreTest, UnitFilesAreDeletedOnlyInsideTheCaptureCache) {
  const fs::path folder = cache() / "u1" / "p1" / "capture" / "cam-1" / "2" / "L1";
  PipelineUnit unit = sample_unit();
  // The surrounding space and line break must be trimmed before the path is used, or the file
  // would not be found.
  unit.raw_path = " " + (folder / "frames.raw").string() + "\n";
  unit.video_path = (folder / "video.mp4").string();
  unit.thumb_path = (folder / "thumb.jpg").string();
  unit.package_manifest_path = (folder / "manifest.json").string();
  for (const char* name : {"frames.raw", "frames.raw.part", "video.mp4", "thumb.jpg", "manifest.json"}) {
    write_text(folder / name, name);
  }
  auto removed = pipeline_store::delete_unit_files(store, unit);
  ASSERT_TRUE(removed) << removed.error();
  // Four paths give five deletions because the partial file, the raw path with ".part" added, is
  // removed as well. The emptied folder stays, and a second call finds nothing and returns 0.
  EXPECT_EQ(*removed, 5u);
  EXPECT_TRUE(fs::is_empty(folder));
  EXPECT_EQ(*pipeline_store::delete_unit_files(store, unit), 0u);

  // Ids with ".." or paths elsewhere: nothing outside the cache is touched.
  const fs::path outside = dir.path() / "elsewhere";
  for (const char* name : {"frames.raw", "frames.raw.part", "video.mp4", "thumb.jpg"}) write_text(outside / name, name);
  fs::create_directories(cache());
  fs::create_symlink(outside, cache() / "link");
  PipelineUnit escaping = sample_unit();
  // Starts with the cache path as text, but the two ".." steps climb from vrex/3dmapping to the
  // temporary folder, so it really names elsewhere/frames.raw.
  escaping.raw_path = (cache() / ".." / ".." / "elsewhere" / "frames.raw").string();
  escaping.video_path = (outside / "video.mp4").string();
  // Has no ".." and lies under the cache by name; only resolving the link shows that the file is
  // outside.
  escaping.thumb_path = (cache() / "link" / "thumb.jpg").string();
  // The cache folder itself is not a file within the cache, so it must not be deleted either.
  escaping.package_manifest_path = cache().string();
  LogTail log;
  auto kept = pipeline_store::delete_unit_files(store, escaping);
  ASSERT_TRUE(kept) << kept.error();
  EXPECT_EQ(*kept, 0u);
  for (const char* name : {"frames.raw", "frames.raw.part", "video.mp4", "thumb.jpg"}) {
    EXPECT_TRUE(fs::exists(outside / name)) << name;
  }
  EXPECT_NE(log.text().find("CapturePipeline: not deleting '" + escaping.video_path + "' of unit '" + escaping.unit_id +
                            "': it lies outside the capture cache"),
            std::string::npos);

  PipelineUnit blank = sample_unit();
  // The ideographic space U+3000 counts as blank along with the space and the tab. Blank paths are
  // skipped, so the call succeeds with 0.
  blank.raw_path = blank.video_path = blank.thumb_path = blank.package_manifest_path = " \t\u3000";
  EXPECT_EQ(*pipeline_store::delete_unit_files(store, blank), 0u);
}

}  // namespace
}  // namespace zanthore
