#pragma once
// What the clinic configures about its WhatsApp messages to patients, and the wording machinery
// the messages share: how messages go (by a click-to-chat link that reception opens, or
// automatically through the clinic's WhatsApp Business account), the account's identifiers, and
// per kind of message a switch, a wording with named blanks ({patient}, {date}, ...) and the name
// of the approved WhatsApp template.
//
// The access token is a secret of the clinic: it is stored sealed (service/sealing.hpp), opened
// only here, and never sent back to the web client or written to a log.
//
// The outbox: every message to a patient is first a row of `messages`, queued from its kind's
// wording and kept as the record of what was said. In link mode reception opens each one in
// WhatsApp from the outbox page; in cloud mode the messages loop sends what is due.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/log.hpp"
#include "core/record.hpp"
#include "core/time.hpp"
#include "domain/money.hpp"
#include "modules/desk/sealing.hpp"
#include "domain/tables.hpp"

namespace sv {
class Ctx;
namespace store {
class DB;
class On;
}  // namespace store
namespace realtime {
class Hub;
}
namespace whatsapp {
struct Config;
class Sender;
}  // namespace whatsapp
}  // namespace sv

namespace sv::service {

class Studies;

inline const ErrorKind ErrMessageMode{"messages go by link or automatically"};
inline const ErrorKind ErrCloudNeedsAccount{
    "automatic sending needs the WhatsApp Business phone number ID and its access token"};
inline const ErrorKind ErrUnknownBlank{"the wording uses a blank the app does not know"};
// What a message asked for at a screen cannot do; the screen phones the patient instead (409).
inline const ErrorKind ErrNoConsent{"this patient has not agreed to WhatsApp messages — phone them instead"};
inline const ErrorKind ErrNoMobile{"there is no mobile number on record to message"};
inline const ErrorKind ErrNothingToOpen{"messages go by themselves here; there is nothing to open"};
inline const ErrorKind ErrStayTotalWording{
    "the stay total's wording could not be filled in — check it under Settings"};
inline const ErrorKind ErrReportWording{
    "the report message's wording could not be filled in — check it under Settings"};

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

// What a message calls a person: the first word of their registered name.
std::string firstWord(std::string_view name);

// The sending window: `t` itself from 08:00 to 20:59:59 local time, 08:00 of its day before
// that, 08:00 of the next day from 21:00 on. No message is due at night.
Time within(Time t);
// `hour`:00 of the local day of `t`, or `t` once that has passed, moved into the window.
Time at(Time t, int hour);

// One outbox row as the page shows it.
struct Message {
  std::int64_t id = 0;
  std::int64_t patientId = 0;
  std::string patientName;
  std::string kind;
  std::string phone;
  std::string body;
  std::string status;
  std::string dueAt;  // RFC 3339
  std::int64_t attempts = 0;
  Omit<std::string> lastError;
  Omit<std::string> openedBy;  // who opened it in link mode
  Omit<std::string> doneAt;
  Omit<std::string> link;  // the click-to-chat link of a queued message in link mode
};
BOOST_DESCRIBE_STRUCT(Message, (),
                      (id, patientId, patientName, kind, phone, body, status, dueAt, attempts, lastError, openedBy,
                       doneAt, link))

// The outbox page: what is pending and what went in the last seven days; in link mode how many
// queued messages are already due.
struct Outbox {
  std::string mode;
  std::vector<Message> messages;
  std::int64_t toSend = 0;
};
BOOST_DESCRIBE_STRUCT(Outbox, (), (mode, messages, toSend))

// A message queued on request, with its link in link mode so that the screen opens WhatsApp at once.
struct ReportSent {
  std::int64_t id = 0;
  std::string mode;
  Omit<std::string> link;
};
BOOST_DESCRIBE_STRUCT(ReportSent, (), (id, mode, link))

// The values of a message's blanks by name.
using Blanks = std::map<std::string, std::string, std::less<>>;

class Messages {
 public:
  using SenderFactory = std::function<std::shared_ptr<whatsapp::Sender>(const whatsapp::Config&)>;

  Messages(store::DB& db, realtime::Hub& hub, Logger log, std::string apiBase, SenderFactory newSender,
           Sealer sealer);
  Messages(store::DB& db, realtime::Hub& hub, Logger log, std::string apiBase, SenderFactory newSender,
           Sealer sealer, const Clock& clock);
  ~Messages();

  // Radiology's signed reports, for the report-ready messages; none until it is set.
  Messages& WithStudies(const Studies& studies);

  // The stored settings over the defaults, the token opened (it stays in the record for the
  // sender; the settings route leaves it out). A token that no longer opens reads as none.
  MessageSettings Settings(const Ctx& ctx) const;
  // Checks and stores the whole page at once; a blank token keeps the stored one.
  void SaveSettings(const Ctx& ctx, MessageSettings settings) const;

  // The blanks every message may use: `clinic` (the letterhead's name, else the clinic's) and
  // `phone` (the callback phone, else the clinic's). A failed read leaves both empty, so that a
  // wording using them stays unqueued rather than going out with a hole.
  Blanks common(const Ctx& ctx, const MessageSettings& settings) const;
  // Queues one message of `kind` about `refId`, its wording filled with `values`: "queued" when
  // the patient agreed, else "no_consent". Nothing is queued, and false returned, for a phone
  // with no Indian mobile number, a blank left empty, or a message that thing already has.
  bool enqueue(const Ctx& ctx, const MessageSettings& settings, std::string_view kind, std::int64_t refId,
               std::int64_t patientId, std::string_view phone, bool agreed, const Blanks& values, Time due) const;

  // One pass of the scheduler at `now`: tomorrow's bookings, today's review dates, today's
  // finished lab and radiology reports and the vaccinations coming due are queued (each thing
  // once, whenever it runs), then what is no longer true is withdrawn and what the patient has
  // since agreed to is queued. Returns how many messages it queued.
  int Schedule(const Ctx& ctx, Time now) const;

  // A follow-up reminder for the consultation's review date, asked for at the desk whatever the
  // kind's switch says; asked again, nothing more is queued. ErrNotFound when the consultation is
  // not there or has no review date; ErrNoConsent, ErrNoMobile when it cannot go.
  void RemindFollowUp(const Ctx& ctx, std::int64_t consultationId) const;
  // A report-ready message for the completed lab order `id`, or the reported radiology study
  // minus `id`, due now; one already sent goes again with its first text. ErrNotFound when the
  // report is not there, not finished, or from a mock device.
  ReportSent SendReport(const Ctx& ctx, std::int64_t id) const;
  // Records a notice about a booking (reason "leave", "timetable", "late" or "moved"; `text` is
  // what the patient is told) by the staff member `staffId` and queues it as a "notice" message,
  // whatever that kind's switch says. Whether the patient agreed to WhatsApp messages: a patient
  // who has not is kept as not consented, for the desk to ring. ErrNoMobile, with nothing
  // recorded, when the phone gives no Indian mobile number; ErrNotFound for no such booking.
  bool Notify(const Ctx& ctx, std::int64_t appointmentId, std::string_view reason, std::string_view text,
              std::int64_t staffId) const;

  // A stay's running account to the person to be called, queued now whatever the kind's switch
  // says; a new message each time. Amounts in paise, `balance` above zero when money is owed.
  ReportSent SendStayTotal(const Ctx& ctx, std::int64_t stayId, std::int64_t patientId, std::string_view patientName,
                           std::string_view attendantName, std::string_view phone, std::string_view stayNumber,
                           Paise charged, Paise deposits, Paise balance) const;

  // The outbox page.
  struct Outbox Outbox(const Ctx& ctx) const;
  // In link mode the queued messages already due, for reception to open; 0 in cloud mode.
  std::int64_t ToSend(const Ctx& ctx) const;

  // One pass of sending in cloud mode, inside the window only: the 50 longest due, oldest first.
  // A temporary failure is retried later (1, 2, 4 ... 64 minutes on); a refusal, or any failure
  // of a message more than a day old, fails it. Returns how many were sent.
  int SendDue(const Ctx& ctx, Time now) const;
  // Link mode: reception opened the queued message `id` in WhatsApp. ErrNotFound when it is not
  // there or no longer queued; ErrNothingToOpen in cloud mode.
  void MarkOpened(const Ctx& ctx, std::int64_t id, std::int64_t staffId) const;
  // Records or withdraws the patient's agreement to WhatsApp messages; ErrNotFound when there is
  // no such patient.
  void SetConsent(const Ctx& ctx, std::int64_t patientId, bool agree) const;

 private:
  // The vaccination reminders of a pass, and the vaccine messages of groups since done withdrawn.
  int scheduleVaccines(const Ctx& ctx, const MessageSettings& settings, const Blanks& common, Time now) const;
  // Withdraws what is no longer true and queues what the patient has since agreed to.
  void tidy(const Ctx& ctx, Time now) const;

  store::DB* db_;
  realtime::Hub* hub_;
  Logger log_;
  std::string apiBase_;
  SenderFactory newSender_;
  Sealer sealer_;
  const Clock* clock_;
  const Studies* studies_;
};

// Agreeing keeps the time of the first agreement; withdrawing clears it. Either sets the
// patient's updated time to `now`. The rows changed.
std::int64_t recordConsent(const Ctx& ctx, store::On on, std::int64_t patientId, bool agree, Time now);

}  // namespace sv::service
