#pragma once
// What the clinic configures about its WhatsApp messages to patients, and the wording machinery
// the messages share: how messages go (by a click-to-chat link that reception opens, or
// automatically through the clinic's WhatsApp Business account), the account's identifiers, and
// per kind of message a switch, a wording with named blanks ({patient}, {date}, ...) and the name
// of the approved WhatsApp template.
//
// The access token is a secret of the clinic: it is stored sealed (service/sealing.hpp), opened
// only here, and never sent back to the web client or written to a log.

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <span>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/log.hpp"
#include "core/record.hpp"
#include "core/time.hpp"
#include "service/sealing.hpp"
#include "service/tables.hpp"
#include "store/value.hpp"

namespace sv {
class Ctx;
namespace store {
class DB;
}
namespace realtime {
class Hub;
}
namespace whatsapp {
struct Config;
class Sender;
}  // namespace whatsapp
}  // namespace sv

namespace sv::service {

inline const ErrorKind ErrMessageMode{"messages go by link or automatically"};
inline const ErrorKind ErrCloudNeedsAccount{
    "automatic sending needs the WhatsApp Business phone number ID and its access token"};
inline const ErrorKind ErrUnknownBlank{"the wording uses a blank the app does not know"};

// The kinds of message, in their fixed order; also the outbox's kind values.
inline constexpr std::string_view messageKinds[] = {"appointment", "health_check", "follow_up", "report",
                                                    "vaccine",     "notice",       "stay_total"};

struct KindSettings {
  bool on = false;
  std::string wording;
  std::string template_;
};
BOOST_DESCRIBE_STRUCT(KindSettings, (), (on, wording, template_))

struct MessageSettings {
  std::string mode;  // "link" or "cloud"
  std::string phoneNumberId;
  Omit<std::string> token;
  bool hasToken = false;
  std::string language;
  std::string callbackPhone;  // empty: the clinic's own phone
  KindSettings appointment;
  KindSettings followUp;
  KindSettings report;
  KindSettings vaccine;
  KindSettings notice;
  KindSettings stayTotal;
  KindSettings healthCheck;
};
BOOST_DESCRIBE_STRUCT(MessageSettings, (),
                      (mode, phoneNumberId, token, hasToken, language, callbackPhone, appointment, followUp, report,
                       vaccine, notice, stayTotal, healthCheck))

// The settings of one kind of message by its kind name.
KindSettings& kindOf(MessageSettings& s, std::string_view kind);
const KindSettings& kindOf(const MessageSettings& s, std::string_view kind);

// The settings of a clinic that has saved none.
MessageSettings defaultMessageSettings();

// Each blank of a wording in order: where it starts, how long it is (braces included), its name
// (a view into the wording).
struct Blank {
  std::size_t at, size;
  std::string_view name;
};
std::vector<Blank> blanksOf(std::string_view wording);

// Refuses (400) the first blank of the wording that is not one of `allowed`, naming it: "the
// wording uses a blank the app does not know: {clinic}".
void checkBlanks(std::string_view wording, const TextSet& allowed);

// A wording with its blanks filled: the text, the value of each blank in order of appearance
// (the positional parameters of a WhatsApp template) and whether every blank got a value.
struct Filled {
  std::string text;
  std::vector<std::string> values;
  bool complete = true;
};
Filled fill(std::string_view wording, const std::map<std::string, std::string, std::less<>>& values);

// The wording with each blank replaced by its position, {{1}}, {{2}}, ..., repeats counted: the
// body a WhatsApp template is registered with.
std::string TemplateText(std::string_view wording);

class Messages {
 public:
  using SenderFactory = std::function<std::shared_ptr<whatsapp::Sender>(const whatsapp::Config&)>;

  Messages(store::DB& db, realtime::Hub& hub, Logger log, std::string apiBase, SenderFactory newSender,
           Sealer sealer);
  ~Messages();

  // The stored settings over the defaults, the token opened (it stays in the record for the
  // sender; the settings route leaves it out). A token that no longer opens reads as none.
  MessageSettings Settings(const Ctx& ctx) const;
  // Checks and stores the whole page at once; a blank token keeps the stored one.
  void SaveSettings(const Ctx& ctx, MessageSettings settings) const;

 private:
  store::DB* db_;
  realtime::Hub* hub_;
  Logger log_;
  std::string apiBase_;
  SenderFactory newSender_;
  Sealer sealer_;
};

// One UPDATE of a patient's consent, for the caller to run on its own transaction or the pool.
// Its arguments are numbers and times only, so the statement views nothing of the caller's.
struct ConsentUpdate {
  std::string_view sql;
  std::array<store::Value, 3> values{};
  std::size_t count = 0;
  std::span<const store::Value> args() const noexcept { return {values.data(), count}; }
};

// Agreeing keeps the time of the first agreement; withdrawing clears it. Either sets the
// patient's updated time to `now`.
ConsentUpdate consentUpdate(std::int64_t patientId, bool agree, Time now);

}  // namespace sv::service
