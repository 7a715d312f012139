// The front desk: registration, visits and tokens, appointments and the doctors' hours, patient
// messages and their reminders, and the vaccination cards the reminders follow.
#include "assembly/assembly.hpp"
#include "modules/desk/appointments.hpp"
#include "modules/desk/handlers.hpp"
#include "modules/desk/messages.hpp"
#include "modules/desk/reception.hpp"
#include "modules/desk/sealing.hpp"
#include "modules/desk/vaccines.hpp"
#include "whatsapp/whatsapp.hpp"

namespace sv::modules::desk {

namespace {

// The messages loop over the outbox: what falls due is queued, then what is due is sent.
class MessageLoop final : public app::Messages {
 public:
  explicit MessageLoop(const service::Messages& outbox) : outbox_(outbox) {}
  void Schedule(const Ctx& ctx, Time now) override { outbox_.Schedule(ctx, now); }
  void SendDue(const Ctx& ctx, Time now) override { outbox_.SendDue(ctx, now); }

 private:
  const service::Messages& outbox_;
};

// The appointment book's work for housekeeping and sign-in: past days closed, the clinic's
// closing time.
class AppointmentBook final : public app::AppointmentDays {
 public:
  explicit AppointmentBook(const service::Appointments& book) : book_(book) {}
  void CloseDays(const Ctx& ctx) override { book_.CloseDays(ctx); }
  Time ClosingTime(const Ctx& ctx, Time moment) override { return book_.ClosingTime(ctx, moment); }

 private:
  const service::Appointments& book_;
};

}  // namespace

void assemble(app::Assembly& a) {
  auto& billing = app::built(a.deps.Billing, "billing");
  auto& reception = a.make<service::Reception>(a.db, a.hub, billing);
  a.deps.Reception = &reception;
  // The Cloud sender for a clinic with an account, else the logging sender that refuses each message.
  auto newSender = [log = a.log](const whatsapp::Config& c) {
    return whatsapp::New(c.APIBase, c.PhoneNumberID, c.Token, c.Client, log);
  };
  auto& messages = a.make<service::Messages>(a.db, a.hub, a.log, a.config.WhatsAppAPIBase, newSender,
                                             service::Sealer::FromKey(a.config.SecretKey, a.config.DataDir));
  a.deps.Messages = &messages;
  a.ports.Messages = &a.make<MessageLoop>(messages);
  auto& appointments = a.make<service::Appointments>(a.db, a.hub, reception, &messages).WithLogger(a.log);
  a.deps.Appointments = &appointments;
  a.ports.Appointments = &a.make<AppointmentBook>(appointments);
  a.deps.Vaccinations = &a.make<service::Vaccinations>(a.db);
}

void addHandlers(http::Registry& r) {
  http::addAppointmentsHandlers(r);
  http::addMessagesHandlers(r);
  http::addReceptionHandlers(r);
  http::addVaccinesHandlers(r);
}

}  // namespace sv::modules::desk
