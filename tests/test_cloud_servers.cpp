// The cloud synchronisation against real WebDAV servers started on 127.0.0.1.
#include <gtest/gtest.h>

#include <filesystem>

#include "backup.hpp"
#include "cloud.hpp"
#include "config.hpp"
#include "dav_servers.hpp"
#include "work_dir.hpp"

namespace quillfen {
namespace {

namespace fs = std::filesystem;
using testing::DavKind;
using testing::DavServer;

class ServerTest : public testing::WorkDirTest, public ::testing::WithParamInterface<DavKind> {
 protected:
  void SetUp() override {
    WorkDirTest::SetUp();
    std::string why;
    server_ = DavServer::start(GetParam(), &why);
    if (!server_ && why.ends_with("is not installed")) GTEST_SKIP() << why;
    ASSERT_TRUE(server_) << why;
  }
  Connection connection() const { return Connection{server_->endpoint(), "", ""}; }

  std::unique_ptr<DavServer> server_;
};

TEST_P(ServerTest, StorageOperations) {
  Connection c = connection();
  auto checked = check_backend(Backend{Backend::WebDAV{c.endpoint, "", ""}});
  ASSERT_TRUE(checked) << checked.error().detail();
  auto written = write_remote_file(c, "./save_data/游戏 A/Backups.json", "{}");
  ASSERT_TRUE(written) << written.error().detail();
  EXPECT_EQ(read_file(server_->storage() / "quillfen/save_data/游戏 A/Backups.json"), "{}");
  auto again = write_remote_file(c, "./save_data/游戏 A/x.zip", std::string("\0\1", 2));
  ASSERT_TRUE(again) << again.error().detail();
  auto read = read_remote_file(c, "./save_data/游戏 A/x.zip");
  ASSERT_TRUE(read) << read.error().detail();
  EXPECT_EQ(*read, std::string("\0\1", 2));
  auto listed = list_remote_folder(c, "./save_data/");
  ASSERT_TRUE(listed) << listed.error().detail();
  EXPECT_EQ(*listed, (std::vector<RemoteEntry>{{"save_data/游戏 A/", true}}));
  auto removed = remove_remote_folder(c, "./save_data/游戏 A");
  ASSERT_TRUE(removed) << removed.error().detail();
  EXPECT_FALSE(fs::exists(server_->storage() / "quillfen/save_data/游戏 A"));
  EXPECT_TRUE(fs::exists(server_->storage() / "quillfen/save_data"));
}

INSTANTIATE_TEST_SUITE_P(Servers, ServerTest,
                         ::testing::Values(DavKind::Apache, DavKind::Nginx, DavKind::Lighttpd,
                                           DavKind::Rclone),
                         [](const auto& info) { return std::string(testing::to_string(info.param)); });

}  // namespace
}  // namespace quillfen
