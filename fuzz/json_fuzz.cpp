// libFuzzer target: the strict JSON reader under both duplicate-key policies,
// the writers' round trip, and the two sidecar readers.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "json/describe.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"
#include "storage/sidecar.hpp"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

// Whatever the reader accepts, the writers write in a form it reads back equal.
void round_trip(const nlohmann::json& v) {
  for (const auto& text : {framlet::write_json_compact(v), framlet::write_json_indented(v)}) {
    const auto again = framlet::parse_json(text);
    check(again.has_value() && *again == v);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  const auto keep_last = framlet::parse_json(text);
  if (keep_last) {
    round_trip(*keep_last);
    (void)framlet::invalid_type(*keep_last, "u64");
    (void)framlet::json_to_u64(*keep_last);
  } else {
    check(keep_last.error().line() >= 1 && !keep_last.error().message().empty());
  }

  static constexpr std::string_view kGuarded[] = {"camera", "recording_id"};
  const auto rejecting = framlet::parse_json(text, framlet::DuplicateKeys::reject(kGuarded));
  // Refusing repeats only ever turns an accepted text into a refused one.
  if (rejecting) check(keep_last && *rejecting == *keep_last);
  if (!keep_last) check(!rejecting);
  if (!rejecting && rejecting.error().kind() != framlet::JsonErrorKind::DuplicateField) {
    check(!keep_last && keep_last.error().message() == rejecting.error().message());
  }

  if (const auto r = framlet::parse_recording(text)) {
    const auto again = framlet::parse_recording(framlet::sidecar_text(*r));
    check(again.has_value() && *again == *r);
  }
  if (const auto p = framlet::parse_pending(text)) {
    const auto again = framlet::parse_pending(framlet::sidecar_text(*p));
    check(again.has_value() && *again == *p);
  }
  return 0;
}
