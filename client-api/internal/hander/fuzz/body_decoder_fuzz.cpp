// The one record decoder reads every request body of the websocket and
// every record answer of the controller: texts from outside. The records
// here have the shapes the real ones have (texts, integers of each width,
// flags, numbers, lists of texts and of records, nested records, any value)
// and are read in both styles of the decoder: the channel's bodies and the
// plain records. Nothing may crash; a record the plain style reads without a
// fault writes back to a text it reads into the same record.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "client-api/internal/hander/body_decoder.hpp"
#include "client-api/internal/hander/dto.hpp"
#include "client-api/utils/record.hpp"

namespace {

using namespace tavrel;
using hander::field;

struct AccountShape {
  std::int64_t id = 0;
  std::string name;
  static constexpr std::string_view recordName = "Account";
  static constexpr auto fields() { return std::tuple{field("id", &AccountShape::id), field("name", &AccountShape::name)}; }
  static constexpr auto jsonFields() { return fields(); }
  bool operator==(const AccountShape&) const = default;
};

struct ApplicationShape {
  std::int64_t id = 0;
  std::string name;
  std::vector<AccountShape> accounts;
  std::vector<std::string> tags;
  bool enableLog = false;
  std::int32_t expire = 0;
  std::int8_t small = 0;
  std::uint16_t port = 0;
  double ratio = 0;
  static constexpr std::string_view recordName = "Application";
  static constexpr auto fields() {
    return std::tuple{field("id", &ApplicationShape::id),       field("name", &ApplicationShape::name),
                      field("accounts", &ApplicationShape::accounts), field("tags", &ApplicationShape::tags),
                      field("enableLog", &ApplicationShape::enableLog), field("Expire", &ApplicationShape::expire),
                      field("small", &ApplicationShape::small), field("port", &ApplicationShape::port),
                      field("ratio", &ApplicationShape::ratio)};
  }
  static constexpr auto jsonFields() { return fields(); }
  bool operator==(const ApplicationShape&) const = default;
};

struct ListShape {
  std::int64_t total = 0;
  std::vector<ApplicationShape> applications;
  AccountShape owner;
  hander::Json extra;
  static constexpr std::string_view recordName = "UserApp";
  static constexpr auto fields() {
    return std::tuple{field("total", &ListShape::total), field("applications", &ListShape::applications),
                      field("owner", &ListShape::owner), field("extra", &ListShape::extra)};
  }
};

struct PlainListShape {
  std::int64_t total = 0;
  std::vector<ApplicationShape> applications;
  std::optional<AccountShape> owner;
  nlohmann::json extra;
  static constexpr auto jsonFields() {
    return std::make_tuple(utils::field("total", &PlainListShape::total),
                           utils::field("applications", &PlainListShape::applications),
                           utils::field("owner", &PlainListShape::owner), utils::field("extra", &PlainListShape::extra));
  }
  bool operator==(const PlainListShape&) const = default;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);

  hander::WssReqMsg envelope;
  (void)hander::decodeInto(in, envelope);
  (void)hander::decodeBody<ListShape>(in);
  (void)hander::decodeBody<ApplicationShape>(in);

  PlainListShape plain;
  if (utils::decodeRecordText(in, plain)) return 0;
  const std::string once = utils::encodeRecord(plain).dump();
  PlainListShape again;
  if (utils::decodeRecordText(once, again)) __builtin_trap();
  if (!(again == plain)) __builtin_trap();
  return 0;
}
