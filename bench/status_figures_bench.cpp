// What the storage figures of a status reply cost when read in place on the
// request thread, beside what a trip to the blocking pool and back costs
// from there: the walk of the work areas (1 and 4 cameras, each with a
// capture's two files), the statvfs of the free space, and run_blocking of a
// call that does nothing. On the temporary directory's file system, not
// tmpfs, as a cabinet's disk would be.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "bench.hpp"
#include "runtime/blocking.hpp"
#include "runtime/runtime.hpp"
#include "storage/files.hpp"
#include "storage/store.hpp"

namespace {

namespace fs = std::filesystem;
constexpr int kCalls = 2'000;

fs::path scratch() {
  std::string tmpl = (fs::temp_directory_path() / "framlet-figures-bench-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) std::exit(1);
  return tmpl;
}

framlet::Store store_with(const fs::path& root, int cameras) {
  std::vector<std::string> ids;
  for (int i = 0; i < cameras; ++i) ids.push_back("cam" + std::to_string(i));
  auto store = framlet::load_index(root, ids);
  if (!store) std::exit(1);
  for (const auto& id : ids) {
    std::ofstream(root / id / ".partial" / "rec.mkv") << std::string(100'000, 'v');
    std::ofstream(root / id / ".partial" / "rec.json") << "{}";
  }
  return std::move(*store);
}

}  // namespace

int main() {
  const fs::path root = scratch();
  auto runtime = framlet::Runtime::build();
  if (!runtime) return 1;
  auto& rt = **runtime;
  std::printf("per call, %d calls a run, on the request thread (%s)\n", kCalls, root.c_str());
  for (const int cameras : {1, 4}) {
    const fs::path dir = root / std::to_string(cameras);
    const framlet::Store store = store_with(dir, cameras);
    const std::vector<std::string> ids = store.camera_ids();
    const auto walk = framlet::bench::measure(15, [&] {
      auto body = [&]() -> framlet::Awaitable<void> {
        for (int i = 0; i < kCalls; ++i) framlet::bench::keep(framlet::partial_bytes(dir, ids));
        co_return;
      };
      rt.block_on(boost::asio::co_spawn(rt.request_context(), body, boost::asio::use_awaitable));
    });
    framlet::bench::print("partial_bytes, " + std::to_string(cameras) + " camera(s), x" + std::to_string(kCalls), walk);
  }
  const auto statvfs = framlet::bench::measure(15, [&] {
    auto body = [&]() -> framlet::Awaitable<void> {
      for (int i = 0; i < kCalls; ++i) framlet::bench::keep(framlet::free_bytes(root));
      co_return;
    };
    rt.block_on(boost::asio::co_spawn(rt.request_context(), body, boost::asio::use_awaitable));
  });
  framlet::bench::print("free_bytes, x" + std::to_string(kCalls), statvfs);
  const auto trip = framlet::bench::measure(15, [&] {
    auto body = []() -> framlet::Awaitable<void> {
      for (int i = 0; i < kCalls; ++i) co_await framlet::run_blocking([] {});
    };
    rt.block_on(boost::asio::co_spawn(rt.request_context(), body, boost::asio::use_awaitable));
  });
  framlet::bench::print("run_blocking of nothing, there and back, x" + std::to_string(kCalls), trip);
  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}
