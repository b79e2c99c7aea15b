// The cloud synchronisation against real WebDAV servers started on 127.0.0.1. The request order
// is read from Apache's access log ("METHOD /path STATUS", one worker, so in arrival order).
#include <gtest/gtest.h>
#include <httplib.h>

#include <cctype>
#include <cstring>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <stdexcept>

#include "archive/archive_check.hpp"
#include "bridge_process.hpp"
#include "core/backup.hpp"
#include "core/cloud.hpp"
#include "core/cloud_mirror.hpp"
#include "core/cloud_sync.hpp"
#include "core/config.hpp"
#include "core/local_settings.hpp"
#include "damaged_archives.hpp"
#include "dav_servers.hpp"
#include "tiny_http.hpp"
#include "util/log_file.hpp"
#include "webdav/remote_path.hpp"
#include "work_dir.hpp"
#include "zip_builder.hpp"

namespace quillfen {
namespace {

namespace fs = std::filesystem;
using testing::DavKind;
using testing::DavServer;
using testing::text_archive;
using Lines = std::vector<std::string>;

// Fixture that owns one WebDAV server per test. A test prepares local files in the working folder
// and seeds the server, calls the synchronisation functions over a real connection, then compares
// the two sides by reading the server's storage folder straight from disk. Local paths are
// relative, so they resolve against the process's current folder.
class CloudServerTest : public testing::WorkDirTest {
 protected:
  // Returns void because GTEST_SKIP and ASSERT_TRUE leave a function with a bare return. They
  // leave only this function, but when it runs inside SetUp, GoogleTest sees the skip or fatal
  // failure and does not run the test body, so no test works with a null server_.
  void start(DavKind kind) {
    std::string why;
    server_ = DavServer::start(kind, &why);
    // A server program that is not installed skips the test. Any other reason for a missing server
    // falls through to the assertion and fails, so a server that is installed but does not come up
    // cannot pass for a skip.
    if (!server_ && why.ends_with("is not installed")) GTEST_SKIP() << why;
    ASSERT_TRUE(server_) << why;
  }

  // User and password stay empty, since the plain endpoint needs no login; BasicAuthentication
  // uses the private one instead.
  Backend backend() const { return Backend{Backend::WebDAV{server_->endpoint(), "", ""}}; }
  Connection connection() const { return *get_op(backend()); }
  // Maps a path below the synchronisation root to the server's disk: remote("save_data/X") is what
  // the server offers as /dav/quillfen/save_data/X. Looking there sends no request, so it leaves
  // the access log as it was.
  fs::path remote(const std::string& path) const { return server_->storage() / "quillfen" / path; }

  // A configuration with these games (no save locations) and the test server as back end.
  Config config_with(const std::vector<std::string>& names, bool always_sync = false) const {
    // The order of names becomes the order of config.games, and the upload and download tests rely
    // on it for their expected output. The back end goes into the configuration itself because the
    // *_synced functions are not handed a connection.
    Config config = default_config();
    for (const std::string& name : names) config.games.push_back({name, {}, std::nullopt});
    config.settings.cloud_settings.backend = backend();
    config.settings.cloud_settings.always_sync = always_sync;
    return config;
  }

  // Writes a catalogue listing `dates` and an archive file per date below `root`.
  void local_game(const std::string& name, const std::vector<std::string>& dates,
                  const fs::path& root = "save_data") {
    // The catalogue is rebuilt from dates alone, so a second call for the same game replaces the
    // list but leaves archives of earlier calls on disk. The root argument does not touch the
    // configuration; a test with another root must set backup_path to match.
    BackupListInfo info{name, {}};
    for (const std::string& date : dates) {
      // For root "save_data", name "Hades" and date "2024-05-01_09-07-03" this gives
      // save_data/Hades/2024-05-01_09-07-03.zip. The content is derived from name and date, so a
      // test can build the expected bytes again with text_archive.
      fs::path archive = root / name / (date + ".zip");
      info.backups.push_back({date, "d " + date, archive.string()});
      write_file(archive, text_archive("zip of " + name + " " + date));
    }
    // Written even when dates is empty; the game then has a catalogue that lists nothing and no
    // archive, which the round trip uses for Celeste.
    write_file(root / name / "Backups.json", *write_backup_list_info(info));
  }

  // Upload whose result must be success; returns what it printed.
  std::string upload_ok() {
    ::testing::internal::CaptureStdout();
    // The result is kept and checked only after the capture has ended, so the captured text holds
    // nothing but what upload_all printed.
    auto uploaded = upload_all(connection());
    std::string out = ::testing::internal::GetCapturedStdout();
    // EXPECT rather than ASSERT, because ASSERT cannot be used in a function that returns a value.
    // The streamed text is evaluated only on failure, so error() is not called on a successful
    // result.
    EXPECT_TRUE(uploaded) << uploaded.error().detail();
    return out;
  }

  // Counterpart of upload_ok for the other direction: success is expected, and the progress lines
  // come back for comparison.
  std::string download_ok() {
    ::testing::internal::CaptureStdout();
    auto downloaded = download_all(connection());
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_TRUE(downloaded) << downloaded.error().detail();
    return out;
  }

  // Null until start() succeeds. GoogleTest builds a new fixture object for each test, so no test
  // sees another's server object.
  std::unique_ptr<DavServer> server_;
};

// ---- Against Apache, with the request order from its log ----------------------------------------

class ApacheTest : public CloudServerTest {
 protected:
  // The base SetUp runs first so the working folder is ready before the server starts. start()
  // stays last, because code after it would still run with a null server_ when it skips or fails.
  void SetUp() override {
    CloudServerTest::SetUp();
    start(DavKind::Apache);
  }
};

TEST_F(ApacheTest, CheckOfAMissingRootSendsOnePropfind) {
  // A root folder that does not exist yet counts as a usable back end: the 404 is accepted, and
  // the check creates nothing on the server.
  ASSERT_TRUE(check_backend(backend()));
  EXPECT_EQ(server_->take_requests(), Lines{"PROPFIND /dav/quillfen/ 404"});
  // Seeding puts the file into the server's storage without a request, and take_requests returns
  // what came in since its last call. So the next expectation sees a single line, now with 207,
  // the WebDAV answer for a folder that exists.
  server_->seed("quillfen/a/f", "");
  ASSERT_TRUE(check_backend(backend()));
  EXPECT_EQ(server_->take_requests(), Lines{"PROPFIND /dav/quillfen/ 207"});
}

TEST_F(ApacheTest, CheckFailsForAnUnreachableServerAndAMissingEndpointFolder) {
  // The probe goes to a folder below /dav/nowhere, which the server answers like any missing path,
  // so it cannot be told apart from a root that was never created and the check passes.
  auto missing = check_backend(Backend{Backend::WebDAV{server_->endpoint() + "/nowhere", "", ""}});
  EXPECT_TRUE(missing);  // the root folder below it is simply missing
  // Nothing is expected to listen on port 1, so the connection itself fails. That must surface as
  // a CloudError carrying the transport's own message, unlike a 404, which is an answer.
  auto port_closed = check_backend(Backend{Backend::WebDAV{"http://127.0.0.1:1/dav", "", ""}});
  ASSERT_FALSE(port_closed);
  ASSERT_TRUE(is<BackendError::CloudError>(port_closed.error()));
  EXPECT_NE(port_closed.error().detail().find("Couldn't connect"), std::string::npos);
}

TEST_F(ApacheTest, WritingIntoAnEmptyServerCreatesFoldersOutermostFirst) {
  // The write looks for the nearest existing folder from the inside out, then creates the missing
  // ones from the outside in. WebDAV refuses MKCOL when the parent folder is missing, so the
  // reverse order would fail. Here that makes three probes, three MKCOL and one PUT.
  ASSERT_TRUE(write_remote_file(connection(), "./save_data/X/Backups.json", "{}"));
  EXPECT_EQ(server_->take_requests(), (Lines{
                                          "PROPFIND /dav/quillfen/save_data/X/ 404",
                                          "PROPFIND /dav/quillfen/save_data/ 404",
                                          "PROPFIND /dav/quillfen/ 404",
                                          "MKCOL /dav/quillfen/ 201",
                                          "MKCOL /dav/quillfen/save_data/ 201",
                                          "MKCOL /dav/quillfen/save_data/X/ 201",
                                          "PUT /dav/quillfen/save_data/X/Backups.json 201",
                                      }));
  EXPECT_EQ(read_file(remote("save_data/X/Backups.json")), "{}");
  // Once the parent exists, one PROPFIND finds it; a second write replaces the content.
  ASSERT_TRUE(write_remote_file(connection(), "  /./save_data//X/Backups.json ", "[]"));
  // The second path carried outer spaces, a leading slash, a "." part and a doubled slash, yet it
  // must reach the same URL as the first. The PUT answers 204 instead of 201 because the file was
  // already there.
  EXPECT_EQ(server_->take_requests(), (Lines{"PROPFIND /dav/quillfen/save_data/X/ 207",
                                             "PUT /dav/quillfen/save_data/X/Backups.json 204"}));
  EXPECT_EQ(read_file(remote("save_data/X/Backups.json")), "[]");
  // A file directly in the root has the root itself as parent, so that is the folder probed. An
  // empty body must still create a file, of length zero.
  ASSERT_TRUE(write_remote_file(connection(), "/Quillfen.config.json", ""));
  EXPECT_EQ(server_->take_requests(),
            (Lines{"PROPFIND /dav/quillfen/ 207", "PUT /dav/quillfen/Quillfen.config.json 201"}));
  EXPECT_EQ(read_file(remote("Quillfen.config.json")), "");
}

TEST_F(ApacheTest, DeletingAMissingFileSucceeds) {
  // The 404 is taken as success because the wanted state, no such file, already holds. The folder
  // X does not exist either, and no PROPFIND is spent on finding that out.
  ASSERT_TRUE(delete_remote_file(connection(), "./save_data/X/none.zip"));
  EXPECT_EQ(server_->take_requests(), Lines{"DELETE /dav/quillfen/save_data/X/none.zip 404"});
}

TEST_F(ApacheTest, RemovingAFolderDeletesDepthFirstAndAMissingOneIsFine) {
  server_->seed(
      "quillfen/"
      "save_data/G/a.zip",
      "a");
  server_->seed(
      "quillfen/"
      "save_data/G/sub/b.zip",
      "b");
  server_->seed(
      "quillfen/"
      "save_data/H/keep.zip",
      "k");
  ASSERT_TRUE(remove_remote_folder(connection(), "./save_data/G"));
  Lines requests = server_->take_requests();
  // Seven requests: two PROPFIND on G, three for the subfolder (PROPFIND, DELETE of b.zip, DELETE
  // of sub), one DELETE for a.zip and one for G itself.
  ASSERT_EQ(requests.size(), 7u) << ::testing::PrintToString(requests);
  EXPECT_EQ(requests[0], "PROPFIND /dav/quillfen/save_data/G/ 207");
  EXPECT_EQ(requests[1], "PROPFIND /dav/quillfen/save_data/G/ 207");
  // The two members come in the server's order; the subfolder is emptied before its DELETE.
  Lines members(requests.begin() + 2, requests.end() - 1);
  // members holds requests 2 to 5, four lines. Depending on the server's listing order, the DELETE
  // of a.zip comes before or after the three lines for sub, so those three are located by their
  // PROPFIND and checked relative to it.
  auto sub =
      std::find(members.begin(), members.end(), "PROPFIND /dav/quillfen/save_data/G/sub/ 207");
  ASSERT_NE(sub, members.end());
  EXPECT_EQ(*(sub + 1), "DELETE /dav/quillfen/save_data/G/sub/b.zip 204");
  EXPECT_EQ(*(sub + 2), "DELETE /dav/quillfen/save_data/G/sub/ 204");
  EXPECT_NE(std::find(members.begin(), members.end(), "DELETE /dav/quillfen/save_data/G/a.zip 204"),
            members.end());
  // The folder itself goes last, after its members.
  EXPECT_EQ(requests.back(), "DELETE /dav/quillfen/save_data/G/ 204");
  EXPECT_FALSE(fs::exists(remote("save_data/G")));
  // The sibling game H shares the parent folder and must not be touched.
  EXPECT_TRUE(fs::exists(remote("save_data/H/keep.zip")));

  // A second removal finds the folder gone. The 404 on the first PROPFIND ends the work as a
  // success, with no DELETE sent.
  ASSERT_TRUE(remove_remote_folder(connection(), "./save_data/G"));
  EXPECT_EQ(server_->take_requests(), Lines{"PROPFIND /dav/quillfen/save_data/G/ 404"});
}

TEST_F(ApacheTest, BasicAuthentication) {
  // Builds the Connection directly from the login-protected endpoint, whose files lie in
  // private_storage() instead of storage().
  auto connect_as = [&](std::string user, std::string password) {
    return Connection{server_->private_endpoint(), std::move(user), std::move(password)};
  };
  // The file is written with the right login first, so the refusals below concern a file that
  // exists and cannot be mistaken for NotFound.
  ASSERT_TRUE(write_remote_file(connect_as(DavServer::kUser, DavServer::kPassword), "f", "x"));
  EXPECT_EQ(read_file(server_->private_storage() / "quillfen/f"), "x");
  // A wrong password, a password without a user, and no login at all must give the same kind of
  // error.
  for (auto [user, password] : {std::pair<std::string, std::string>{DavServer::kUser, "wrong"},
                                {"", DavServer::kPassword},
                                {"", ""}}) {
    auto refused = read_remote_file(connect_as(user, password), "f");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, StorageErrorKind::PermissionDenied);
    EXPECT_NE(refused.error().message.find("answered 401"), std::string::npos);
    // The message must not repeat the password. Searching for an empty string matches at position
    // 0, which would fail the check for the case without a password, so a character that the
    // message will not contain is searched for instead.
    EXPECT_EQ(refused.error().message.find(password.empty() ? "\x01" : password),
              std::string::npos);
  }
}

TEST_F(ApacheTest, UploadSendsConfigurationThenEachGameInOrder) {
  ASSERT_TRUE(set_config(config_with({"Hades", "Celeste"})));
  local_game("Hades", {"2024-05-01_09-07-03", "2024-05-02_10-00-00"});
  local_game("Celeste", {"2024-06-01_00-00-00"});
  // Progress lines appear for archives only; sending the configuration and the catalogues prints
  // nothing. Games follow the configuration's order, Hades before Celeste, not the alphabet.
  EXPECT_EQ(upload_ok(),
            "uploading ./save_data/Hades/2024-05-01_09-07-03.zip\n"
            "uploading ./save_data/Hades/2024-05-02_10-00-00.zip\n"
            "uploading ./save_data/Celeste/2024-06-01_00-00-00.zip\n");
  Lines puts;
  // Folder probes and MKCOL requests are dropped, leaving the order of the writes. The log goes
  // back to the server's start, so the single PUT of the configuration also shows that set_config
  // did not send anything.
  for (const std::string& line : server_->take_requests()) {
    if (line.starts_with("PUT ")) puts.push_back(line);
  }
  // Each game's archives go before the catalogue that lists them.
  EXPECT_EQ(puts, (Lines{"PUT /dav/quillfen/Quillfen.config.json 201",
                         "PUT /dav/quillfen/save_data/Hades/2024-05-01_09-07-03.zip 201",
                         "PUT /dav/quillfen/save_data/Hades/2024-05-02_10-00-00.zip 201",
                         "PUT /dav/quillfen/save_data/Hades/Backups.json 201",
                         "PUT /dav/quillfen/save_data/Celeste/2024-06-01_00-00-00.zip 201",
                         "PUT /dav/quillfen/save_data/Celeste/Backups.json 201"}));
  EXPECT_EQ(read_file(remote("Quillfen.config.json")), read_file("Quillfen.config.json"));
  EXPECT_EQ(read_file(remote("save_data/Hades/Backups.json")),
            read_file("save_data/Hades/Backups.json"));
  EXPECT_EQ(read_file(remote("save_data/Celeste/2024-06-01_00-00-00.zip")),
            text_archive("zip of Celeste 2024-06-01_00-00-00"));

  // An archive whose entry was deleted locally stays on the server after the next upload.
  local_game("Hades", {"2024-05-02_10-00-00"});
  upload_ok();
  EXPECT_TRUE(fs::exists(remote("save_data/Hades/2024-05-01_09-07-03.zip")));
  // Hades' catalogue on the server now lists one date although two archives lie there: an upload
  // replaces the catalogue and leaves unlisted archives alone.
  EXPECT_EQ(read_file(remote("save_data/Hades/Backups.json")),
            read_file("save_data/Hades/Backups.json"));
}

TEST_F(ApacheTest, UploadReadsArchivesBelowTheConfiguredBackupPath) {
  Config config = config_with({"Hades"});
  // backup_path decides only where archives are read locally. The printed path follows it, while
  // the remote path stays below save_data.
  config.backup_path = "./elsewhere";
  ASSERT_TRUE(set_config(config));
  local_game("Hades", {"2024-05-01_09-07-03"}, "elsewhere");
  EXPECT_EQ(upload_ok(), "uploading ./elsewhere/Hades/2024-05-01_09-07-03.zip\n");
  EXPECT_EQ(read_file(remote("save_data/Hades/2024-05-01_09-07-03.zip")),
            text_archive("zip of Hades 2024-05-01_09-07-03"));
}

TEST_F(ApacheTest, UploadStopsAtAMissingLocalArchive) {
  ASSERT_TRUE(set_config(config_with({"Hades", "Celeste"})));
  local_game("Hades", {"2024-05-01_09-07-03", "2024-05-02_10-00-00"});
  local_game("Celeste", {"2024-06-01_00-00-00"});
  // The catalogue still lists this first archive, so the upload meets the gap before the second
  // Hades archive and before Celeste.
  fs::remove("save_data/Hades/2024-05-01_09-07-03.zip");
  ::testing::internal::CaptureStdout();
  auto uploaded = upload_all(connection());
  ::testing::internal::GetCapturedStdout();
  ASSERT_FALSE(uploaded);
  // The cause is a local file that cannot be read, so the error is an IoError and not a
  // CloudError.
  ASSERT_TRUE(is<BackendError::IoError>(uploaded.error()));
  // The configuration went up before the games were started, and stays there when a later step
  // fails.
  EXPECT_TRUE(fs::exists(remote("Quillfen.config.json")));
  // No catalogue goes up before every archive it lists.
  EXPECT_FALSE(fs::exists(remote("save_data/Hades/Backups.json")));
  EXPECT_FALSE(fs::exists(remote("save_data/Hades/2024-05-02_10-00-00.zip")));
  // A missing archive ends the whole upload, including the games after it. A damaged one is
  // handled differently: it is passed over and the rest continues.
  EXPECT_FALSE(fs::exists(remote("save_data/Celeste")));
}

TEST_F(ApacheTest, UploadWithAnUnreadableConfigurationWritesNothing) {
  // A lone brace is JSON cut short. The local configuration is parsed before the first request, so
  // the access log must stay empty.
  write_file("Quillfen.config.json", "{");
  auto uploaded = upload_all(connection());
  ASSERT_FALSE(uploaded);
  EXPECT_TRUE(is<BackendError::DeserializeError>(uploaded.error()));
  EXPECT_EQ(server_->take_requests(), Lines{});
}

TEST_F(ApacheTest, DownloadReplacesConfigurationCataloguesAndArchives) {
  // The server's copy: one game with one backup.
  Config theirs = config_with({"Hades"});
  // Changes a setting besides the game list, so the comparison with get_config() below covers
  // settings too.
  theirs.settings.show_edit_button = true;
  server_->seed(
      "quillfen/"
      "Quillfen.config.json",
      *write_config(theirs));
  // The stored path names x.zip on purpose. The archive is requested by game name and date, not by
  // this field, and the field itself is saved unchanged with the catalogue.
  BackupListInfo info{"Hades", {{"2024-05-01_09-07-03", "remote", "./save_data/Hades/x.zip"}}};
  server_->seed(
      "quillfen/"
      "save_data/Hades/Backups.json",
      *write_backup_list_info(info));
  server_->seed(
      "quillfen/"
      "save_data/Hades/2024-05-01_09-07-03.zip",
      text_archive("remote zip"));
  // Ours: another game, and a local backup the remote catalogue does not list.
  ASSERT_TRUE(set_config(config_with({"Local", "Hades"})));
  local_game("Local", {"2020-01-01_00-00-00"});
  // One date is also in the server's catalogue and must be overwritten. The other is not; its file
  // stays on disk even though the new catalogue no longer lists it.
  local_game("Hades", {"2024-05-01_09-07-03", "2023-01-01_00-00-00"});

  EXPECT_EQ(download_ok(), "downloading ./save_data/Hades/2024-05-01_09-07-03.zip\n");
  // Exactly three GETs and no PUT: with always_sync off, storing the downloaded configuration does
  // not send it back.
  EXPECT_EQ(server_->take_requests(),
            (Lines{"GET /dav/quillfen/Quillfen.config.json 200",
                   "GET /dav/quillfen/save_data/Hades/Backups.json 200",
                   "GET /dav/quillfen/save_data/Hades/2024-05-01_09-07-03.zip 200"}));
  EXPECT_EQ(read_file("Quillfen.config.json"), read_file(remote("Quillfen.config.json")));
  EXPECT_EQ(*get_config(), theirs);
  EXPECT_EQ(read_file("save_data/Hades/Backups.json"), *write_backup_list_info(info));
  EXPECT_EQ(read_file("save_data/Hades/2024-05-01_09-07-03.zip"), text_archive("remote zip"));
  EXPECT_TRUE(fs::exists("save_data/Hades/2023-01-01_00-00-00.zip"));
  // The downloaded configuration no longer has the game Local, but a download does not delete the
  // files of games that drop out.
  EXPECT_TRUE(fs::exists("save_data/Local/Backups.json"));
}

TEST_F(ApacheTest, DownloadOfASyncedConfigurationUploadsItBack) {
  // A configuration with no games leaves no catalogues to fetch, so the log shows just the
  // configuration. Because always_sync is on in the downloaded copy, storing it sends it back over
  // the server's file, hence the 204.
  server_->seed(
      "quillfen/"
      "Quillfen.config.json",
      *write_config(config_with({}, true)));
  download_ok();
  EXPECT_EQ(server_->take_requests(),
            (Lines{"GET /dav/quillfen/Quillfen.config.json 200", "PROPFIND /dav/quillfen/ 207",
                   "PUT /dav/quillfen/Quillfen.config.json 204"}));
}

TEST_F(ApacheTest, DownloadFailuresLeaveWhatWasStored) {
  // The steps below share one server, and each moves the download a little further before it
  // fails. The local configuration is compared with this first state until the step in which it is
  // really replaced.
  Config ours = config_with({"Mine"});
  ASSERT_TRUE(set_config(ours));
  std::string before = read_file("Quillfen.config.json");

  auto empty = download_all(connection());  // nothing on the server yet
  ASSERT_FALSE(empty);
  ASSERT_TRUE(is<BackendError::CloudError>(empty.error()));
  // CloudError wraps the storage error, whose kind tells a missing file from other failures. The
  // type is asserted beforehand because std::get throws on any other alternative.
  EXPECT_EQ(std::get<BackendError::CloudError>(empty.error().value).error.kind,
            StorageErrorKind::NotFound);
  EXPECT_EQ(read_file("Quillfen.config.json"), before);

  // The byte 0xff cannot occur in UTF-8, so this content is reported as unreadable cloud data,
  // apart from the DeserializeError for text that is not a valid configuration.
  server_->seed(
      "quillfen/"
      "Quillfen.config.json",
      "{\"version\": \"1.0.0\", \"bad\xff\": 1}");
  auto not_text = download_all(connection());
  ASSERT_FALSE(not_text);
  EXPECT_TRUE(is<BackendError::ReadCloudInfoError>(not_text.error()));
  // Well-formed JSON with the wrong type: version is a number where a string is expected.
  server_->seed(
      "quillfen/"
      "Quillfen.config.json",
      "{\"version\": 1}");
  auto not_config = download_all(connection());
  ASSERT_FALSE(not_config);
  EXPECT_TRUE(is<BackendError::DeserializeError>(not_config.error()));
  EXPECT_EQ(read_file("Quillfen.config.json"), before);
  // A backup path cut short at a NUL would name another folder: never stored.
  std::string hostile = *write_config(config_with({}));
  std::string field = "\"backup_path\": \"./save_data\"";
  hostile.replace(hostile.find(field), field.size(), "\"backup_path\": \"./victim\\u0000\"");
  server_->seed("quillfen/Quillfen.config.json", hostile);
  auto cut_short = download_all(connection());
  ASSERT_FALSE(cut_short);
  EXPECT_TRUE(is<BackendError::DeserializeError>(cut_short.error()));
  EXPECT_EQ(read_file("Quillfen.config.json"), before);

  // A game without a remote catalogue: every catalogue is read before the configuration is
  // replaced, so nothing is.
  server_->seed(
      "quillfen/"
      "Quillfen.config.json",
      *write_config(config_with({"Ghost"})));
  auto no_catalogue = download_all(connection());
  ASSERT_FALSE(no_catalogue);
  EXPECT_TRUE(is<BackendError::CloudError>(no_catalogue.error()));
  EXPECT_EQ(read_file("Quillfen.config.json"), before);
  EXPECT_FALSE(fs::exists("save_data/Ghost"));

  // A listed archive missing on the server: the configuration is stored, the catalogue that would
  // list the archive is not.
  BackupListInfo info{"Ghost", {{"2024-01-01_00-00-00", "", "p"}}};
  // Now the catalogue exists and the download gets past the step that failed before, up to the
  // archive it lists.
  server_->seed(
      "quillfen/"
      "save_data/Ghost/Backups.json",
      *write_backup_list_info(info));
  ::testing::internal::CaptureStdout();
  auto no_archive = download_all(connection());
  ::testing::internal::GetCapturedStdout();
  ASSERT_FALSE(no_archive);
  EXPECT_TRUE(is<BackendError::CloudError>(no_archive.error()));
  // Shows the order of a download: the configuration is stored first, then a game's archives, and
  // the game's catalogue last, so a stored catalogue does not list an archive that failed to
  // arrive.
  EXPECT_EQ(get_config()->games.at(0).name, "Ghost");
  EXPECT_FALSE(fs::exists("save_data/Ghost/Backups.json"));
  EXPECT_FALSE(fs::exists("save_data/Ghost/2024-01-01_00-00-00.zip"));
}

TEST_F(ApacheTest, DownloadRefusesNamesThatAreNotOneComponent) {
  Config ours = config_with({"Mine"});
  ASSERT_TRUE(set_config(ours));
  std::string before = read_file("Quillfen.config.json");
  // Parent references, both kinds of separator and the empty name. The valid game Fine stands
  // before each of them, so a download that checked names one at a time while storing would be
  // caught.
  for (std::string name : {"../../x", "..", "a/b", "a\\b", ""}) {
    server_->seed(
        "quillfen/"
        "Quillfen.config.json",
        *write_config(config_with({"Fine", name})));
    auto downloaded = download_all(connection());
    ASSERT_FALSE(downloaded) << name;
    // Fine has no catalogue on the server yet, and still the error is about the name: names are
    // checked before a missing catalogue is reported.
    EXPECT_NE(downloaded.error().display().find("is not a single folder or file name"),
              std::string::npos);
    EXPECT_EQ(read_file("Quillfen.config.json"), before) << name;
  }
  // A hostile date: nothing of that game is written.
  server_->seed(
      "quillfen/"
      "Quillfen.config.json",
      *write_config(config_with({"Fine"})));
  // Game names are not the only parts that become paths; a date does too, as the archive's file
  // name, so it has to meet the same rule.
  BackupListInfo info{"Fine", {{"../../../evil", "", "p"}}};
  server_->seed(
      "quillfen/"
      "save_data/Fine/Backups.json",
      *write_backup_list_info(info));
  server_->seed(
      "quillfen/"
      "evil.zip",
      "evil");
  auto downloaded = download_all(connection());
  ASSERT_FALSE(downloaded);
  EXPECT_NE(downloaded.error().display().find("\"../../../evil\""), std::string::npos);
  EXPECT_FALSE(fs::exists("save_data/Fine"));
  EXPECT_FALSE(fs::exists("evil.zip"));
  // Joined without a check, the date would give save_data/Fine/../../../evil.zip, which climbs
  // three levels from Fine and lands beside the working folder, not in it.
  EXPECT_FALSE(fs::exists(dir_.parent_path() / "evil.zip"));
}

TEST_F(ApacheTest, ASyncNeverTakesInADamagedArchive) {
  ASSERT_TRUE(set_config(config_with({})));
  server_->seed("quillfen/Quillfen.config.json", *write_config(config_with({"Hades"})));
  BackupListInfo info{"Hades", {{"2024-05-01_09-07-03", "remote", "p"}}};
  server_->seed("quillfen/save_data/Hades/Backups.json", *write_backup_list_info(info));
  // What a server keeps of an upload cut short.
  std::string archive = text_archive("remote zip");
  server_->seed("quillfen/save_data/Hades/2024-05-01_09-07-03.zip",
                archive.substr(0, archive.size() / 2));
  ::testing::internal::CaptureStdout();
  auto synced = sync_all(connection());
  ::testing::internal::GetCapturedStdout();
  // The bad entry is skipped and named; it stays on the server as it was, for a machine with a
  // good copy to send again.
  ASSERT_TRUE(synced) << synced.error().detail();
  ASSERT_EQ(synced->skipped.size(), 1u);
  EXPECT_EQ(synced->skipped[0].game, "Hades");
  EXPECT_EQ(synced->skipped[0].date, "2024-05-01_09-07-03");
  EXPECT_NE(synced->skipped[0].why.find(
                "save_data/Hades/2024-05-01_09-07-03.zip: what arrived is not a whole archive"),
            std::string::npos)
      << synced->skipped[0].why;
  EXPECT_EQ(read_file(remote("save_data/Hades/Backups.json")), *write_backup_list_info(info));
  EXPECT_FALSE(fs::exists("save_data/Hades/2024-05-01_09-07-03.zip"));
  // A catalogue may have been made for the game, but it lists nothing.
  auto listed = read_game_catalogue(*get_config(), *GameName::parse("Hades"));
  EXPECT_TRUE(!listed || listed->backups.empty());
}

TEST_F(ApacheTest, AnUploadNeverSendsADamagedArchiveAndGoesOnWithTheRest) {
  ASSERT_TRUE(set_config(config_with({"Hades", "Celeste"})));
  local_game("Hades", {"2024-05-01_09-07-03", "2024-05-02_10-00-00"});
  local_game("Celeste", {"2024-06-01_00-00-00", "2024-06-02_00-00-00"});
  // The server holds a good copy of the first Hades archive; the local one is cut short. The
  // first Celeste archive is damaged and the server has none.
  const std::string good = text_archive("zip of Hades 2024-05-01_09-07-03");
  server_->seed("quillfen/save_data/Hades/2024-05-01_09-07-03.zip", good);
  // A zip ends with its end-of-directory record, at least 22 bytes long, so losing 7 bytes is
  // enough to make that record unfindable.
  write_file("save_data/Hades/2024-05-01_09-07-03.zip", good.substr(0, good.size() - 7));
  // Picked by position for its kind of damage: the structure is readable but an entry's checksum
  // does not match. The expected message below depends on it, so reordering that list breaks this
  // test.
  const testing::DamagedArchive& damaged = testing::damaged_archives().at(4);
  write_file("save_data/Celeste/2024-06-01_00-00-00.zip", damaged.bytes);

  ::testing::internal::CaptureStdout();
  auto uploaded = upload_all(connection());
  std::string out = ::testing::internal::GetCapturedStdout();
  // The upload carries on past damaged archives yet still reports failure at the end, in one
  // message that names them in upload order, parted by semicolons.
  ASSERT_FALSE(uploaded);
  ASSERT_TRUE(is<BackendError::Unexpected>(uploaded.error()));
  EXPECT_EQ(uploaded.error().display(),
            "damaged archives were not uploaded: "
            "\"./save_data/Hades/2024-05-01_09-07-03.zip\" (Could not find central directory end); "
            "\"./save_data/Celeste/2024-06-01_00-00-00.zip\" (entry \"saves/a.sav\": Invalid "
            "checksum)");
  EXPECT_NE(out.find("not uploading ./save_data/Hades/2024-05-01_09-07-03.zip: "),
            std::string::npos);
  // The cut local file must not overwrite the whole copy that the server already had.
  EXPECT_EQ(read_file(remote("save_data/Hades/2024-05-01_09-07-03.zip")), good);
  EXPECT_FALSE(fs::exists(remote("save_data/Celeste/2024-06-01_00-00-00.zip")));
  // The rest went up: the other archives and the catalogues, which list only what the server has.
  EXPECT_EQ(read_file(remote("save_data/Hades/2024-05-02_10-00-00.zip")),
            read_file("save_data/Hades/2024-05-02_10-00-00.zip"));
  EXPECT_EQ(read_file(remote("save_data/Celeste/2024-06-02_00-00-00.zip")),
            read_file("save_data/Celeste/2024-06-02_00-00-00.zip"));
  // Hades' catalogue goes up unchanged, damaged date included, because the server holds a good
  // archive for that date.
  EXPECT_EQ(read_file(remote("save_data/Hades/Backups.json")),
            read_file("save_data/Hades/Backups.json"));
  auto celeste = parse_backup_list_info(read_file(remote("save_data/Celeste/Backups.json")));
  ASSERT_TRUE(celeste);
  // Celeste's damaged archive has no copy on the server, so its entry is left out of the uploaded
  // catalogue and one of two remains.
  ASSERT_EQ(celeste->backups.size(), 1u);
  EXPECT_EQ(celeste->backups[0].date, "2024-06-02_00-00-00");
}

TEST_F(ApacheTest, ASyncNeverUploadsADamagedArchiveAndReportsIt) {
  ASSERT_TRUE(set_config(config_with({"Hades"})));
  local_game("Hades", {"2024-05-01_09-07-03", "2024-05-02_10-00-00"});
  const std::string damaged = testing::damaged_archives().at(1).bytes;
  write_file("save_data/Hades/2024-05-01_09-07-03.zip", damaged);
  ::testing::internal::CaptureStdout();
  auto synced = sync_all(connection());
  std::string out = ::testing::internal::GetCapturedStdout();
  // Unlike upload_all, sync_all succeeds here and hands the archives it held back to the caller in
  // not_sent, with game, date and problem.
  ASSERT_TRUE(synced) << synced.error().detail();
  ASSERT_EQ(synced->not_sent.size(), 1u);
  EXPECT_EQ(synced->not_sent[0].game, "Hades");
  EXPECT_EQ(synced->not_sent[0].date, "2024-05-01_09-07-03");
  EXPECT_EQ(synced->not_sent[0].problem, "Could not find central directory end");
  EXPECT_NE(out.find("sync: not uploading ./save_data/Hades/2024-05-01_09-07-03.zip"),
            std::string::npos)
      << out;
  EXPECT_FALSE(fs::exists(remote("save_data/Hades/2024-05-01_09-07-03.zip")));
  EXPECT_TRUE(fs::exists(remote("save_data/Hades/2024-05-02_10-00-00.zip")));
  auto listed = parse_backup_list_info(read_file(remote("save_data/Hades/Backups.json")));
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->backups.size(), 1u);
  EXPECT_EQ(listed->backups[0].date, "2024-05-02_10-00-00");
  // The local backup stays as it was, listed, for the user to see and decide.
  EXPECT_EQ(read_file("save_data/Hades/2024-05-01_09-07-03.zip"), damaged);
  // The entry is left out of the server's catalogue only; locally both backups stay listed.
  EXPECT_EQ(get_backup_list_info(Game{"Hades", {}, std::nullopt})->backups.size(), 2u);
}

TEST_F(ApacheTest, AServerCopyCutShortNeverReplacesTheLocalArchive) {
  const std::string date = "2024-05-01_09-07-03";
  for (bool sync : {false, true}) {
    SCOPED_TRACE(sync ? "sync" : "download");
    ASSERT_TRUE(set_config(config_with({"Hades"})));
    local_game("Hades", {date});
    const std::string local = read_file("save_data/Hades/" + date + ".zip");
    server_->seed("quillfen/Quillfen.config.json", *write_config(config_with({"Hades"})));
    BackupListInfo info{"Hades", {{date, "remote", "p"}}};
    server_->seed("quillfen/save_data/Hades/Backups.json", *write_backup_list_info(info));
    const std::string theirs = text_archive("the server's own zip of Hades");
    server_->seed("quillfen/save_data/Hades/" + date + ".zip", theirs.substr(0, theirs.size() - 9));
    ::testing::internal::CaptureStdout();
    bool done = sync ? bool(sync_all(connection())) : bool(download_all(connection()));
    ::testing::internal::GetCapturedStdout();
    // The download fails; the sync sends the good copy it has in place of the server's.
    EXPECT_EQ(done, sync);
    if (sync) {
      EXPECT_EQ(read_file(remote("save_data/Hades/" + date + ".zip")), local);
    }
    EXPECT_EQ(read_file("save_data/Hades/" + date + ".zip"), local);
    for (const std::string& name : listing("save_data/Hades")) {
      if (!name.ends_with(".zip")) continue;
      EXPECT_TRUE(check_archive(fs::path("save_data/Hades") / name)) << name;
    }
  }
}

// ---- The password stays on this machine --------------------------------------------------------

using testing::TinyHttpServer;

// Passes each request on to Apache at `port` and answers what Apache answered. TinyHttpServer
// keeps every request whole, body included, which Apache's log does not show.
TinyHttpServer::Handler forwarding_to(int port) {
  return [port](const TinyHttpServer::Request& request) { return testing::forward(port, request); };
}

// Every byte but the unreserved ones as %XX, in `hex`'s case.
std::string percent_encoded(const std::string& text, const char* hex) {
  std::string out;
  for (unsigned char byte : text) {
    if (std::isalnum(byte) || std::strchr("-._~", byte) != nullptr) {
      out += static_cast<char>(byte);
    } else {
      out += {'%', hex[byte >> 4], hex[byte & 15]};
    }
  }
  return out;
}

// The user's Apache behind a recording proxy, and the bridge the page talks to; the password has
// characters that JSON, URLs and the shell would each escape.
class PasswordTest : public ApacheTest {
 protected:
  void SetUp() override {
    ApacheTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    std::string endpoint = server_->endpoint();
    int port = std::stoi(endpoint.substr(endpoint.rfind(':') + 1));
    proxy_.emplace(forwarding_to(port));
    bridge_.emplace(QUILLFEN_BRIDGE, kToken);
    client_.emplace("127.0.0.1", bridge_->port());
    client_->set_read_timeout(60, 0);
  }

  Backend ours() const {
    return Backend{Backend::WebDAV{proxy_->endpoint() + "/dav", kUser, kPassword}};
  }

  // A command through the bridge, as the page sends it; its answer must be success.
  void invoke(const std::string& command, const nlohmann::ordered_json& args) {
    auto answer = client_->Post("/api/invoke/" + command, {{"X-Quillfen-Token", kToken}},
                                args.dump(), "application/json");
    ASSERT_TRUE(answer) << command;
    EXPECT_EQ(answer->status, 200) << command << ": " << answer->body;
  }

  // The forms a text may carry the password in: as typed, JSON-escaped (with and without
  // escaped non-ASCII), percent-encoded in either hex case, and the Basic credentials in base64.
  static std::vector<std::string> password_forms() {
    std::string json = nlohmann::json(kPassword).dump();
    std::string ascii_json = nlohmann::json(kPassword).dump(-1, ' ', true);
    std::string basic = webdav::basic_credentials(kUser, kPassword);
    return {kPassword,
            json.substr(1, json.size() - 2),
            ascii_json.substr(1, ascii_json.size() - 2),
            percent_encoded(kPassword, "0123456789ABCDEF"),
            percent_encoded(kPassword, "0123456789abcdef"),
            basic,
            basic.substr(0, basic.find('='))};
  }

  // The requests the proxy received since the last call.
  std::vector<TinyHttpServer::Request> take_requests() {
    std::vector<TinyHttpServer::Request> all = proxy_->requests();
    std::vector<TinyHttpServer::Request> fresh(all.begin() + static_cast<long>(seen_), all.end());
    seen_ = all.size();
    return fresh;
  }

  // Fails for any request whose target or body holds a form of the password, and checks that
  // the requests did carry it where it belongs, so that there was a password to leak.
  void expect_no_password_in(const std::vector<TinyHttpServer::Request>& requests) {
    ASSERT_FALSE(requests.empty());
    for (const TinyHttpServer::Request& request : requests) {
      EXPECT_EQ(request.header("authorization"),
                "Basic " + webdav::basic_credentials(kUser, kPassword))
          << request.method << " " << request.target;
      for (const std::string& form : password_forms()) {
        EXPECT_EQ(request.target.find(form), std::string::npos) << request.target;
        EXPECT_EQ(request.body.find(form), std::string::npos)
            << request.method << " " << request.target << " holds " << form << ":\n"
            << request.body;
      }
    }
  }

  // The configurations sent to the server among `requests`, read back.
  static std::vector<Config> configs_sent(const std::vector<TinyHttpServer::Request>& requests) {
    std::vector<Config> sent;
    for (const TinyHttpServer::Request& request : requests) {
      if (request.method != "PUT" || !request.target.ends_with("/Quillfen.config.json")) continue;
      auto config = parse_config(request.body);
      EXPECT_TRUE(config) << request.body;
      if (config) sent.push_back(std::move(*config));
    }
    return sent;
  }

  // What this machine showed and logged: the bridge's standard output and the log.
  void expect_no_password_shown_or_logged() {
    std::string log = read_file(kLogFileName);
    std::string shown = read_file("bridge.out");
    // The transfers did print their lines, so both had the chance to hold the password.
    EXPECT_NE(log.find("ing ./save_data/"), std::string::npos) << log;
    EXPECT_NE(shown.find("ing ./save_data/"), std::string::npos) << shown;
    for (const std::string& form : password_forms()) {
      EXPECT_EQ(log.find(form), std::string::npos) << form << "\n" << log;
      EXPECT_EQ(shown.find(form), std::string::npos) << form << "\n" << shown;
    }
  }

  // "G" with one backup of one save file, below this machine's backup path.
  Config config_with_a_backup() {
    write_file("saves/slot.sav", "a save");
    Game game{"G", {{SaveUnitType::File, (dir_ / "saves/slot.sav").string()}}, std::nullopt};
    Config config = default_config();
    config.games.push_back(game);
    config.settings.cloud_settings.backend = ours();
    EXPECT_TRUE(set_config(config));
    EXPECT_TRUE(create_game_backup(game));
    EXPECT_TRUE(backup_save(game, "kept"));
    return config;
  }

  static constexpr const char* kUser = "alice";
  static constexpr const char* kPassword = "pa:ss \"密码\"\\";
  static constexpr const char* kToken = "password-test-token";
  std::optional<TinyHttpServer> proxy_;
  std::optional<testing::BridgeProcess> bridge_;
  std::optional<httplib::Client> client_;
  std::size_t seen_ = 0;
};

TEST_F(PasswordTest, NoRequestBodyEverHoldsThePassword) {
  struct Case {
    const char* what;
    std::function<void(const Config&)> run;
  };
  const std::vector<Case> cases = {
      {"the whole-set upload",
       [&](const Config&) {
         invoke("cloud_upload_all", {{"backend", to_json(ours())}});
       }},
      {"the always-sync mirror of a settings save",
       [&](const Config& config) {
         Config edited = config;
         edited.settings.cloud_settings.always_sync = true;
         edited.settings.show_edit_button = true;
         invoke("set_config", {{"config", to_json(edited)}});
       }},
      {"the first two-way sync with an empty server",
       [&](const Config&) {
         invoke("cloud_sync", {{"backend", to_json(ours())}});
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(server_->storage() / "quillfen");
    fs::remove_all("save_data");
    // A tree removed on purpose: the next backup makes a new one.
    EXPECT_TRUE(update_local_settings([](LocalSettings& settings) {
      settings.backup_tree.reset();
      return true;
    }));
    fs::remove("Quillfen.sync.json");
    Config config = config_with_a_backup();
    take_requests();
    c.run(config);
    auto requests = take_requests();
    expect_no_password_in(requests);
    std::vector<Config> sent = configs_sent(requests);
    ASSERT_FALSE(sent.empty());
    for (const Config& each : sent) {
      // The copy keeps its form and the rest of the back end: only the password is empty.
      EXPECT_EQ(each.settings.cloud_settings.backend,
                (Backend{Backend::WebDAV{proxy_->endpoint() + "/dav", kUser, ""}}));
      EXPECT_EQ(each.games, config.games);
    }
    EXPECT_EQ(sent.back().settings.cloud_settings.always_sync,
              get_config()->settings.cloud_settings.always_sync);
    EXPECT_EQ(read_file(remote("Quillfen.config.json")), *config_text_for_server(*get_config()));
    // This machine keeps its login.
    EXPECT_EQ(get_config()->settings.cloud_settings.backend, ours());
  }
  expect_no_password_shown_or_logged();
}

// Whoever wrote the server's copy, a download leaves this machine logged in as it was: the back
// end the page passed (endpoint, user and password), with the games and settings of the copy.
TEST_F(PasswordTest, ADownloadKeepsTheBackEndThisMachineUsed) {
  const std::string other_password = "mallory's \"secret\"";
  const std::vector<std::pair<const char*, Backend>> cases = {
      {"another user's login",
       Backend{Backend::WebDAV{"http://127.0.0.1:9/elsewhere", "mallory", other_password}}},
      {"this user without a password",
       Backend{Backend::WebDAV{proxy_->endpoint() + "/dav", kUser, ""}}},
      {"no back end", Backend{}},
  };
  for (const auto& [what, named] : cases) {
    SCOPED_TRACE(what);
    fs::remove_all(server_->storage() / "quillfen");
    fs::remove_all("save_data");
    // A tree removed on purpose: the next backup makes a new one.
    EXPECT_TRUE(update_local_settings([](LocalSettings& settings) {
      settings.backup_tree.reset();
      return true;
    }));
    // The server's copy: another machine's games and settings, the back end of the case, always
    // sync on (so the download uploads the configuration again).
    Config theirs = default_config();
    theirs.games.push_back({"Hades", {}, std::nullopt});
    theirs.settings.show_edit_button = true;
    theirs.settings.cloud_settings = {true, 30, named};
    server_->seed("quillfen/Quillfen.config.json", *write_config(theirs));
    BackupListInfo info{"Hades", {{"2024-05-01_09-07-03", "remote", "./save_data/Hades/x.zip"}}};
    server_->seed("quillfen/save_data/Hades/Backups.json", *write_backup_list_info(info));
    server_->seed("quillfen/save_data/Hades/2024-05-01_09-07-03.zip", text_archive("remote"));
    // This machine had saved nothing of the back end yet: the page passes the one being edited.
    ASSERT_TRUE(set_config(default_config()));
    take_requests();

    invoke("cloud_download_all", {{"backend", to_json(ours())}});

    Config expected = theirs;
    expected.settings.cloud_settings.backend = ours();
    EXPECT_EQ(*get_config(), expected);
    EXPECT_TRUE(fs::exists("save_data/Hades/2024-05-01_09-07-03.zip"));
    auto requests = take_requests();
    expect_no_password_in(requests);
    // The upload that always sync makes went to this machine's server, as this user, without
    // the password, and with no trace of the other login.
    std::vector<Config> sent = configs_sent(requests);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].settings.cloud_settings.backend,
              (Backend{Backend::WebDAV{proxy_->endpoint() + "/dav", kUser, ""}}));
    for (const TinyHttpServer::Request& request : requests) {
      EXPECT_EQ(request.body.find("mallory"), std::string::npos) << request.body;
    }
    std::string local = read_file("Quillfen.config.json");
    EXPECT_EQ(local.find("mallory"), std::string::npos) << local;
  }
  expect_no_password_shown_or_logged();
  EXPECT_EQ(read_file(kLogFileName).find("mallory"), std::string::npos);
}

// ---- The storage operations on every server ---------------------------------------------------

// What a server does with the operations a two-way sync leans on, as found by trying each one
// with the configuration dav_servers.cpp gives it. A server that starts doing otherwise fails the
// tests below, so that what the sync takes for granted is looked at again.
enum class Locks {
  Granted,
  // The server refuses the method, or fails it (lighttpd without a lock database,
  // "webdav.sqlite-db-name", answers 500): no lock is had, and everybody may write.
  None,
};

struct ServerCapabilities {
  DavKind kind;
  Locks locks;
  // PUT with "If-None-Match: *" onto an existing file is refused.
  bool absent_honoured;
  // PUT with "If-Match" naming a tag the file no longer has is refused.
  bool tagged_honoured;
  // Where the server gives a file's tag: in the answer to a GET, in a listing.
  bool read_tags;
  bool listing_tags;
  // A file changed less than a second ago (or stamped ahead) gets a weak tag, which is no tag.
  bool weak_tag_when_fresh;
};

const ServerCapabilities& capabilities_of(DavKind kind) {
  static const ServerCapabilities kTable[] = {
      // clang-format off
      // kind              locks           absent tagged read   listing weak when fresh
      {DavKind::Apache,    Locks::Granted, true,  true,  true,  true,   true},
      {DavKind::Nginx,     Locks::None,    false, false, true,  false,  false},
      {DavKind::Lighttpd,  Locks::None,    true,  true,  false, true,   false},
      {DavKind::Rclone,    Locks::Granted, false, false, true,  true,   false},
      // clang-format on
  };
  for (const ServerCapabilities& capabilities : kTable) {
    if (capabilities.kind == kind) return capabilities;
  }
  throw std::logic_error("no capabilities recorded for this server");
}

class StorageOperations : public CloudServerTest, public ::testing::WithParamInterface<DavKind> {
 protected:
  void SetUp() override {
    CloudServerTest::SetUp();
    start(GetParam());
  }

  const ServerCapabilities& server() const { return capabilities_of(GetParam()); }

  // Another client of the same server that gives up on a lock quickly.
  Connection impatient() const {
    Connection other = connection();
    other.locked_wait = std::chrono::milliseconds(300);
    return other;
  }

  // Stamps the remote file `path` in the server's storage as changed `age` ago (ahead of now for
  // a negative one): a server may give a file changed within the last second a weak tag only.
  void stamp(const std::string& path, std::chrono::seconds age) const {
    fs::last_write_time(remote(path), fs::file_time_type::clock::now() - age);
  }

  // The strong tag the server gives the remote file `path` (in `folder`), from a read where it
  // gives one there, else from a listing.
  std::string tag_of(const std::string& folder, const std::string& path) const {
    std::optional<std::string> tag;
    if (server().read_tags) {
      auto read = read_remote_file_tagged(connection(), path);
      if (read) tag = read->etag;
    } else {
      auto facts = remote_file_facts(connection(), folder);
      if (facts && facts->contains(path)) tag = facts->at(path).etag;
    }
    EXPECT_TRUE(tag) << path;
    return tag.value_or("");
  }
};

TEST_P(StorageOperations, AMoveReplacesAnExistingFileOnlyWhenAskedTo) {
  const Connection c = connection();
  ASSERT_TRUE(write_remote_file(c, "m/from", "new bytes"));
  ASSERT_TRUE(write_remote_file(c, "m/to", "old bytes"));

  auto refused = move_remote_file(c, "m/from", "m/to", false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, StorageErrorKind::PreconditionFailed) << refused.error().message;
  EXPECT_EQ(read_file(remote("m/to")), "old bytes");
  EXPECT_EQ(read_file(remote("m/from")), "new bytes");

  auto replaced = move_remote_file(c, "m/from", "m/to", true);
  ASSERT_TRUE(replaced) << replaced.error().message;
  EXPECT_EQ(read_file(remote("m/to")), "new bytes");
  EXPECT_FALSE(fs::exists(remote("m/from")));

  auto onto_free_name = move_remote_file(c, "m/to", "m/free", false);
  ASSERT_TRUE(onto_free_name) << onto_free_name.error().message;
  EXPECT_EQ(read_file(remote("m/free")), "new bytes");
  EXPECT_FALSE(fs::exists(remote("m/to")));
}

TEST_P(StorageOperations, ALockKeepsOtherClientsOutUntilItIsGivenBack) {
  Connection holder = connection();
  holder.locked_wait = std::chrono::seconds(2);
  const Connection other = impatient();
  auto locked = lock_remote_folder(holder, "save_data/G", "quillfen test holder");
  // The folder is made first whatever the answer: a lock on a missing one would make an empty
  // file in its place.
  EXPECT_TRUE(fs::is_directory(remote("save_data/G")));
  ASSERT_TRUE(locked) << locked.error().message;
  ASSERT_EQ(locked->has_value(), server().locks == Locks::Granted);
  if (server().locks != Locks::Granted) {
    auto written = write_remote_file(other, "save_data/G/kept", "other's");
    ASSERT_TRUE(written) << written.error().message;
    EXPECT_EQ(read_file(remote("save_data/G/kept")), "other's");
    return;
  }
  const RemoteLock lock = **locked;
  EXPECT_EQ(lock.folder, "save_data/G/");
  EXPECT_FALSE(lock.token.empty());
  const WriteGuard under_lock{&lock, {}};
  auto seeded = write_remote_file(holder, "save_data/G/kept", "holder's", under_lock);
  ASSERT_TRUE(seeded) << seeded.error().message;

  using Attempt = std::function<Result<void, StorageError>()>;
  const std::vector<std::pair<const char*, Attempt>> refused = {
      {"replacing a file", [&] { return write_remote_file(other, "save_data/G/kept", "other's"); }},
      {"adding a file", [&] { return write_remote_file(other, "save_data/G/new", "other's"); }},
      {"moving a file",
       [&] { return move_remote_file(other, "save_data/G/kept", "save_data/G/moved", true); }},
      {"deleting a file", [&] { return delete_remote_file(other, "save_data/G/kept"); }},
      {"locking the folder too",
       [&]() -> Result<void, StorageError> {
         auto second = lock_remote_folder(other, "save_data/G", "other");
         if (!second) return std::unexpected(second.error());
         return {};
       }},
  };
  for (const auto& [what, attempt] : refused) {
    auto result = attempt();
    ASSERT_FALSE(result) << what;
    EXPECT_EQ(result.error().kind, StorageErrorKind::Locked)
        << what << ": " << result.error().message;
  }
  EXPECT_EQ(read_file(remote("save_data/G/kept")), "holder's");
  EXPECT_FALSE(fs::exists(remote("save_data/G/new")));
  EXPECT_FALSE(fs::exists(remote("save_data/G/moved")));

  // Carrying the token, the holder changes whatever is below the folder.
  auto replaced = write_remote_file(holder, "save_data/G/kept", "holder's again", under_lock);
  ASSERT_TRUE(replaced) << replaced.error().message;
  auto moved = move_remote_file(holder, "save_data/G/kept", "save_data/G/moved", false, &lock);
  ASSERT_TRUE(moved) << moved.error().message;
  EXPECT_EQ(read_file(remote("save_data/G/moved")), "holder's again");
  auto deleted = delete_remote_file(holder, "save_data/G/moved", &lock);
  ASSERT_TRUE(deleted) << deleted.error().message;
  EXPECT_FALSE(fs::exists(remote("save_data/G/moved")));

  auto unlocked = unlock_remote_folder(holder, lock);
  ASSERT_TRUE(unlocked) << unlocked.error().message;
  auto written = write_remote_file(other, "save_data/G/kept", "other's");
  ASSERT_TRUE(written) << written.error().message;
  EXPECT_EQ(read_file(remote("save_data/G/kept")), "other's");
  auto relocked = lock_remote_folder(other, "save_data/G", "other");
  ASSERT_TRUE(relocked) << relocked.error().message;
  ASSERT_TRUE(*relocked);
  EXPECT_NE((*relocked)->token, lock.token);
  // A lock that is gone already is given back without complaint.
  auto again = unlock_remote_folder(holder, lock);
  EXPECT_TRUE(again) << again.error().message;
  EXPECT_TRUE(unlock_remote_folder(other, **relocked));
}

TEST_P(StorageOperations, ConditionalWritesAreRefusedWhereTheServerKeepsThem) {
  const Connection c = connection();
  auto created = write_remote_file(c, "c/f", "first", {nullptr, WriteCondition::absent()});
  ASSERT_TRUE(created) << created.error().message;
  EXPECT_EQ(read_file(remote("c/f")), "first");
  // Stamped well in the past, so that every server gives a strong tag.
  stamp("c/f", std::chrono::hours(3));
  const std::string stale = tag_of("c", "c/f");
  ASSERT_TRUE(write_remote_file(c, "c/f", "second"));

  enum class Tag { None, Stale, Current };
  struct Case {
    const char* what;
    WriteCondition::Kind kind;
    Tag tag;
    bool holds;
    bool honoured;
  };
  const std::vector<Case> cases = {
      {"no file may be there, but one is", WriteCondition::Kind::Absent, Tag::None, false,
       server().absent_honoured},
      {"the file must be as it was, but it changed", WriteCondition::Kind::Tagged, Tag::Stale,
       false, server().tagged_honoured},
      {"the file must be as it is", WriteCondition::Kind::Tagged, Tag::Current, true, true},
      {"anything goes", WriteCondition::Kind::Any, Tag::None, true, true},
  };
  int round = 0;
  for (const Case& test : cases) {
    stamp("c/f", std::chrono::hours(2) - std::chrono::minutes(++round));
    std::string before = read_file(remote("c/f"));
    std::string current = tag_of("c", "c/f");
    ASSERT_NE(current, stale);
    WriteCondition condition{test.kind, test.tag == Tag::Stale     ? stale
                                        : test.tag == Tag::Current ? current
                                                                   : ""};
    auto written = write_remote_file(c, "c/f", test.what, {nullptr, condition});
    if (!test.holds && test.honoured) {
      ASSERT_FALSE(written) << test.what;
      EXPECT_EQ(written.error().kind, StorageErrorKind::PreconditionFailed)
          << test.what << ": " << written.error().message;
      EXPECT_EQ(read_file(remote("c/f")), before) << test.what;
    } else {
      ASSERT_TRUE(written) << test.what << ": " << written.error().message;
      EXPECT_EQ(read_file(remote("c/f")), test.what);
    }
  }
}

TEST_P(StorageOperations, OnlyStrongTagsAreTakenAndReadAndListingAgree) {
  const Connection c = connection();
  ASSERT_TRUE(write_remote_file(c, "t/f", "tagged"));
  struct Case {
    const char* when;
    std::chrono::seconds age;
    bool fresh;
  };
  const std::vector<Case> cases = {
      {"changed an hour ago", std::chrono::hours(1), false},
      // Ahead of the server's clock, so within its last second however slowly the test runs.
      {"stamped a minute ahead", -std::chrono::minutes(1), true},
      {"changed a minute ago", std::chrono::minutes(1), false},
  };
  std::set<std::string> tags;
  for (const Case& test : cases) {
    stamp("t/f", test.age);
    bool strong = !(test.fresh && server().weak_tag_when_fresh);
    auto read = read_remote_file_tagged(c, "t/f");
    ASSERT_TRUE(read) << read.error().message;
    EXPECT_EQ(read->content, "tagged");
    EXPECT_EQ(read->etag.has_value(), server().read_tags && strong)
        << test.when << ": " << read->etag.value_or("");
    auto facts = remote_file_facts(c, "t");
    ASSERT_TRUE(facts) << facts.error().message;
    const std::optional<std::string>& listed = facts->at("t/f").etag;
    EXPECT_EQ(listed.has_value(), server().listing_tags && strong)
        << test.when << ": " << listed.value_or("");
    if (read->etag && listed) {
      EXPECT_EQ(*read->etag, *listed) << test.when;
    }
    for (const auto& tag : {read->etag, listed}) {
      if (!tag) continue;
      EXPECT_TRUE(tag->starts_with('"') && tag->ends_with('"')) << *tag;
      tags.insert(*tag);
    }
  }
  // Each modification time made another tag.
  EXPECT_EQ(tags.size(), server().weak_tag_when_fresh ? 2u : 3u);
}

INSTANTIATE_TEST_SUITE_P(Servers, StorageOperations,
                         ::testing::Values(DavKind::Apache, DavKind::Nginx, DavKind::Lighttpd,
                                           DavKind::Rclone),
                         [](const auto& info) {
                           return std::string(testing::to_string(info.param));
                         });

// ---- Round trip against every server ------------------------------------------------------------

class RoundTrip : public CloudServerTest, public ::testing::WithParamInterface<DavKind> {
 protected:
  void SetUp() override {
    CloudServerTest::SetUp();
    start(GetParam());
  }
};

TEST_P(RoundTrip, UploadDownloadSyncedBackupAndDeletion) {
  // Non-ASCII letters, a space and a percent sign must be percent-encoded in a URL, and a bare "%"
  // would be read as the start of an escape. The name has to come out the same on the server's
  // disk with each kind of server.
  const std::string chinese = "空洞骑士 100%";
  ASSERT_TRUE(set_config(config_with({chinese, "Celeste"})));
  local_game(chinese, {"2024-05-01_09-07-03", "2024-05-02_10-00-00"});
  local_game("Celeste", {});
  upload_ok();
  fs::path first = dir_;

  // A second machine: a fresh working folder.
  fs::path second = dir_ / "second";
  fs::create_directories(second);
  fs::current_path(second);
  // The new folder holds no configuration, so the game list and the order of these lines come
  // entirely from the server.
  EXPECT_EQ(download_ok(), "downloading ./save_data/" + chinese +
                               "/2024-05-01_09-07-03.zip\n"
                               "downloading ./save_data/" +
                               chinese + "/2024-05-02_10-00-00.zip\n");
  // The first and last items are wrapped in std::string because a braced list in a range-for needs
  // one common type, and the other two are already strings.
  for (const std::string& file :
       {std::string("Quillfen.config.json"), "save_data/" + chinese + "/Backups.json",
        "save_data/" + chinese + "/2024-05-01_09-07-03.zip",
        std::string("save_data/Celeste/Backups.json")}) {
    EXPECT_EQ(read_file(second / file), read_file(first / file)) << file;
  }

  // Synced changes: a backup, then deleting it, then deleting the game.
  write_file("live/slot.sav", "state");
  Game celeste{
      "Celeste", {{SaveUnitType::File, (second / "live/slot.sav").string()}}, std::nullopt};
  Config synced = *get_config();
  synced.settings.cloud_settings.always_sync = true;
  // Index 1 is Celeste, second in the list given to config_with. The entry gets a real save file
  // so that there is something to back up.
  synced.games[1] = celeste;
  // With always_sync set in the configuration being stored, this call uploads it, and the later
  // synced calls send their changes along as well.
  ASSERT_TRUE(set_config_synced(synced));
  EXPECT_EQ(read_file(remote("Quillfen.config.json")), read_file("Quillfen.config.json"));
  auto saved = backup_save_synced(celeste, "synced");
  ASSERT_TRUE(saved) << saved.error().display();
  BackupListInfo info = *get_backup_list_info(celeste);
  ASSERT_EQ(info.backups.size(), 1u);
  std::string archive = "save_data/Celeste/" + info.backups[0].date + ".zip";
  EXPECT_EQ(read_file(remote(archive)), read_file(archive));
  EXPECT_EQ(read_file(remote("save_data/Celeste/Backups.json")),
            read_file("save_data/Celeste/Backups.json"));

  // Takes the archive off the server and refreshes the catalogue there, so the two sides agree
  // again.
  auto deleted = delete_backup_synced(celeste, info.backups[0].date);
  ASSERT_TRUE(deleted) << deleted.error().display();
  EXPECT_FALSE(fs::exists(remote(archive)));
  EXPECT_EQ(read_file(remote("save_data/Celeste/Backups.json")),
            read_file("save_data/Celeste/Backups.json"));

  // Retention's removals reach the server as deletions do.
  ASSERT_TRUE(update_local_settings([](LocalSettings& settings) {
    // With room for one automatic backup, the second call below has to remove the first.
    settings.auto_backup_keep = 1;
    return true;
  }));
  ASSERT_TRUE(auto_backup_save_synced(celeste, "Auto Backup Info"));
  std::string first_auto = get_backup_list_info(celeste)->backups.back().date;
  ASSERT_TRUE(auto_backup_save_synced(celeste, "Auto Backup Info"));
  BackupListInfo kept = *get_backup_list_info(celeste);
  ASSERT_EQ(kept.backups.size(), 1u);
  // The two backups follow each other at once and still need different dates, since the date is
  // also the archive's file name; otherwise the removal could not be told from an overwrite.
  EXPECT_NE(kept.backups[0].date, first_auto);
  EXPECT_FALSE(fs::exists(remote("save_data/Celeste/" + first_auto + ".zip")));
  EXPECT_TRUE(fs::exists(remote("save_data/Celeste/" + kept.backups[0].date + ".zip")));
  EXPECT_EQ(read_file(remote("save_data/Celeste/Backups.json")),
            read_file("save_data/Celeste/Backups.json"));

  ::testing::internal::CaptureStdout();
  auto removed = delete_game_synced(Game{chinese, {}, std::nullopt});
  ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(removed) << removed.error().display();
  // The game's whole remote folder is gone, both archives and the catalogue, while Celeste's
  // stays.
  EXPECT_FALSE(fs::exists(remote("save_data/" + chinese)));
  EXPECT_TRUE(fs::exists(remote("save_data/Celeste/Backups.json")));
  // Deleting a game also changes the configuration, which must reach the server in the same call.
  EXPECT_EQ(read_file(remote("Quillfen.config.json")), read_file("Quillfen.config.json"));
  EXPECT_EQ(get_config()->games.size(), 1u);
  // The current folder belongs to the whole process, so it is set back before the fixture is torn
  // down.
  fs::current_path(first);
}

INSTANTIATE_TEST_SUITE_P(Servers, RoundTrip,
                         ::testing::Values(DavKind::Apache, DavKind::Nginx, DavKind::Lighttpd,
                                           DavKind::Rclone),
                         [](const auto& info) {
                           // Names each instance after its server instead of a bare index, so a
                           // failure shows which one it was. GoogleTest accepts only letters,
                           // digits and underscores here, and the names must differ.
                           return std::string(testing::to_string(info.param));
                         });

}  // namespace
}  // namespace quillfen
