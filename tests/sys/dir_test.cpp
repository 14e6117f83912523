// sys::Dir: nothing planted at a name is followed, written through or waited
// on, and a directory below is never entered through a link.
#include "sys/dir.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "sys/read_file.hpp"

namespace framlet {
namespace {

namespace fs = std::filesystem;

// Each test gets a fresh root holding a store directory, opened as dir_, and a file "outside"
// beside it whose content must never change.
class DirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the XXXXXX in the buffer itself, so afterwards the string holds the
    // directory made.
    std::string pattern = (fs::temp_directory_path() / "framlet-dir-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    fs::create_directory(root_ / "store");
    write(root_ / "outside", "outside");
    // dir_ is opened before anything is planted, so the entries below are made by path behind its
    // back.
    auto dir = sys::Dir::open(root_ / "store");
    ASSERT_TRUE(dir.has_value());
    dir_ = std::move(*dir);
  }
  void TearDown() override { fs::remove_all(root_); }

  static void write(const fs::path& path, const std::string& text) { std::ofstream(path) << text; }
  // A missing or unreadable file gives a text that cannot equal "outside", so the check fails.
  std::string outside() const { return sys::read_file(root_ / "outside").value_or("<unreadable>"); }

  // The entries a hostile program plants at a name of the store.
  struct Planted {
    const char* kind;
    std::function<void(const fs::path&)> make;
  };
  // A link to the outside file would let a write alter it. A dangling link would let a create make
  // a file outside. A link to root would let a directory be entered outside the store. A FIFO with
  // no writer would block an open. A link to /dev/full would make writes fail.
  std::vector<Planted> planted() const {
    const fs::path out = root_ / "outside";
    // Anything created through the dangling link appears at this path, which the first test checks
    // never exists.
    const fs::path nowhere = root_ / "made-through-a-link";
    return {
        {"link to a file outside", [out](const fs::path& at) { fs::create_symlink(out, at); }},
        {"dangling link", [nowhere](const fs::path& at) { fs::create_symlink(nowhere, at); }},
        {"link to a directory outside", [this](const fs::path& at) { fs::create_directory_symlink(root_, at); }},
        {"FIFO", [](const fs::path& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0666), 0); }},
        {"link to /dev/full", [](const fs::path& at) { fs::create_symlink("/dev/full", at); }},
    };
  }

  fs::path root_;
  sys::Dir dir_;
};

TEST_F(DirTest, CreateFreshReplacesWhatIsPlantedAndCreateExclusiveRefusesIt) {
  for (const Planted& p : planted()) {
    SCOPED_TRACE(p.kind);
    const fs::path at = root_ / "store" / "x.tmp";
    p.make(at);
    // Any entry at the name, even a dangling link, is refused with EEXIST.
    auto refused = dir_.create_exclusive("x.tmp");
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().os_error(), EEXIST);

    auto fd = dir_.create_fresh("x.tmp");
    ASSERT_TRUE(fd.has_value()) << fd.error().message();
    ASSERT_EQ(::write(fd->get(), "new", 3), 3);
    // symlink_status does not follow links, so "regular" means the planted entry itself was
    // replaced rather than its target written.
    EXPECT_EQ(fs::symlink_status(at).type(), fs::file_type::regular);
    EXPECT_EQ(sys::read_file(at).value_or(""), "new");
    EXPECT_EQ(outside(), "outside");
    EXPECT_FALSE(fs::exists(root_ / "made-through-a-link"));
    // Removed so that the next kind can be planted at the same name.
    fs::remove(at);
  }
  // A directory at the name is not removed: the creation fails.
  fs::create_directory(root_ / "store" / "d.tmp");
  auto fd = dir_.create_fresh("d.tmp");
  ASSERT_FALSE(fd.has_value());
  EXPECT_EQ(fd.error().os_error(), EISDIR);
}

TEST_F(DirTest, OpenRegularOpensOnlyARegularFileAndNeverWaits) {
  write(root_ / "store" / "plain", "plain");
  auto plain = dir_.open_regular("plain");
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(sys::read_descriptor(plain->get()).value_or(""), "plain");

  for (const Planted& p : planted()) {
    SCOPED_TRACE(p.kind);
    const fs::path at = root_ / "store" / "x";
    p.make(at);
    auto fd = dir_.open_regular("x");
    ASSERT_FALSE(fd.has_value());
    // Every planted kind, links included, counts as not a file, and is_regular agrees with
    // open_regular.
    EXPECT_TRUE(fd.error().is_not_a_file()) << fd.error().message();
    EXPECT_FALSE(dir_.is_regular("x"));
    fs::remove(at);
  }
  fs::create_directory(root_ / "store" / "sub");
  // A directory or a missing name gives the system's error instead of the not-a-file one.
  EXPECT_EQ(dir_.open_regular("sub").error().os_error(), EISDIR);
  EXPECT_EQ(dir_.open_regular("missing").error().os_error(), ENOENT);
}

TEST_F(DirTest, OpenDirNeverFollowsALinkAndNamesStayOneEntry) {
  fs::create_directory(root_ / "store" / "cam");
  fs::create_directory_symlink(root_, root_ / "store" / "linked");
  write(root_ / "store" / "file", "x");
  auto cam = dir_.open_dir("cam");
  ASSERT_TRUE(cam.has_value());
  EXPECT_EQ(cam->path(), root_ / "store" / "cam");
  // The link leads to a real directory, so ELOOP can come only from refusing to follow it.
  EXPECT_EQ(dir_.open_dir("linked").error().os_error(), ELOOP);
  EXPECT_EQ(dir_.open_dir("file").error().os_error(), ENOTDIR);
  // Names that would leave the directory or walk through others are refused.
  for (const char* name : {"", ".", "..", "cam/x", "../outside"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(dir_.open_dir(name).error().os_error(), EINVAL);
    EXPECT_EQ(dir_.create_fresh(name).error().os_error(), EINVAL);
    EXPECT_EQ(dir_.open_regular(name).error().os_error(), EINVAL);
  }
  EXPECT_EQ(outside(), "outside");
}

TEST_F(DirTest, RemoveAndRenameActOnTheEntryNotItsTarget) {
  fs::create_symlink(root_ / "outside", root_ / "store" / "link");
  ASSERT_TRUE(dir_.rename("link", "moved").has_value());
  EXPECT_TRUE(fs::is_symlink(root_ / "store" / "moved"));
  ASSERT_TRUE(dir_.remove("moved").has_value());
  // Checked without following: the link's target, "outside", still exists.
  EXPECT_FALSE(fs::exists(fs::symlink_status(root_ / "store" / "moved")));
  EXPECT_EQ(outside(), "outside");
  EXPECT_EQ(dir_.remove("moved").error().os_error(), ENOENT);
}

TEST_F(DirTest, ADescriptorPathReachesTheFileWhateverTakesItsName) {
  auto fd = dir_.create_fresh("out");
  ASSERT_TRUE(fd.has_value());
  // The name now leads elsewhere; the descriptor's path still reaches the file made.
  fs::remove(root_ / "store" / "out");
  fs::create_symlink(root_ / "outside", root_ / "store" / "out");
  // The file is opened by the descriptor's path, not by the name, which now leads to "outside".
  std::ofstream(sys::descriptor_path(fd->get())) << "through the descriptor";
  EXPECT_EQ(outside(), "outside");
  struct stat st {};
  ASSERT_EQ(::fstat(fd->get(), &st), 0);
  // 22 is the length of "through the descriptor", so the write reached the file created first.
  EXPECT_EQ(st.st_size, 22);
}

}  // namespace
}  // namespace framlet
