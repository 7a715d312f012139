// The intake as a device agent reaches it: a message handed to HandleMessageWith on a context bound
// to the clinic, with the histogram files sent along; and the set-up page as its handler asks for
// it; on both databases.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "core/log.hpp"
#include "modules/analysers/analysers.hpp"
#include "modules/billing/billing.hpp"
#include "modules/lab/lab_qc.hpp"
#include "modules/outpatient/clinical.hpp"
#include "realtime/hub.hpp"
#include "support/both_databases.hpp"
#include "support/clinic_db.hpp"

namespace sv::service {
namespace {

using test::Backend;

// Twelve bytes divide evenly by three, so their base64 form is 16 characters with no padding,
// which the histogram test compares in full.
const std::string kPicture = std::string("\x89PNG\r\n\x1a\n", 8) + "IHDR";

// Each test starts with one active ASTM analyser, one patient with a visit, and one sample
// carrying a released lab order, so a query for that sample has exactly one test to be answered
// with.
class IntakeTest : public test::BothDatabases {
 protected:
  void SetUp() override {
    BothDatabases::SetUp();
    // A skip in the base ends only the base's SetUp, so it has to be asked about here before db is
    // used.
    if (IsSkipped()) return;
    // The order matters: Clinical is handed Billing, and Analysers is handed both Clinical and
    // LabQC.
    billing = std::make_unique<Billing>(*db, hub);
    clinical = std::make_unique<Clinical>(*db, hub, *billing);
    qc = std::make_unique<LabQC>(*db, hub, clock);
    // The hosted service: no links, and no folder is ever read.
    analysers = std::make_unique<Analysers>(*db, hub, *clinical, *qc, clock, true, nullptr);
    const auto item = db->InsertID(
        bound, "INSERT INTO rate_items (code, name, category, routes_to) VALUES ('CBC', 'CBC', 'lab', 'lab')");
    // The folder is a real one that the histogram test writes to. Were it empty or missing, that
    // test would pass even if folders were read.
    Analyser a{.name = "Haem", .protocol = "astm", .active = true, .worklist = true,
               .histogramFolder = (std::filesystem::temp_directory_path()).string()};
    // Ties the analyser's code HGB to the rate item the order below is for; this is how an order
    // for CBC turns into ^^^HGB in the reply.
    a.codes.push_back({.code = "HGB", .rateItemId = item});
    id = analysers->Save(bound, a).id;
    const auto patient =
        db->InsertID(bound, "INSERT INTO patients (code, name, sex) VALUES ('P-7', 'Meena', 'female')");
    const auto visit = db->InsertID(bound, "INSERT INTO visits (patient_id, token_date) VALUES (?, '2026-08-08')",
                                    patient);
    sample = db->InsertID(bound, "INSERT INTO lab_samples (number, visit_id, patient_id) VALUES ('S-1', ?, ?)", visit,
                          patient);
    // In the queue, released and tied to the sample: this is the order the query test gets back.
    db->Exec(bound,
             "INSERT INTO orders (visit_id, rate_item_id, kind, description, status, released_at, sample_id) "
             "VALUES (?, ?, 'lab', 'CBC', 'in_queue', CURRENT_TIMESTAMP, ?)",
             visit, item, sample);
  }
  void TearDown() override {
    // Analysers was given *db, so it goes before the base takes the database down.
    analysers.reset();
    BothDatabases::TearDown();
  }
  std::int64_t count(const std::string& sql) {
    // Starts at -1 so that a value never filled in cannot pass for a count of zero.
    std::int64_t n = -1;
    db->QueryRow(bound, sql).scan(n);
    return n;
  }

  // The clock and the hub are declared ahead of the services that are given them; members are
  // destroyed in reverse order, so both outlive those services.
  test::FakeClock clock{"2026-08-08 08:14:55"};
  realtime::Hub hub{Logger([](std::string_view) {})};
  std::unique_ptr<Billing> billing;
  std::unique_ptr<Clinical> clinical;
  std::unique_ptr<LabQC> qc;
  std::unique_ptr<Analysers> analysers;
  std::int64_t id = 0, sample = 0;
};

// The reply follows the protocol stored with the analyser, not the one the message came in: an HL7
// query goes in and ASTM records come out.
TEST_P(IntakeTest, AnHL7QueryOfAnASTMAnalyserIsAnsweredInASTM) {
  const auto replies = analysers->HandleMessageWith(
      bound, id,
      "MSH|^~\\&|BC-5000|Lab|||20260310101500||QRY^Q02|Q7|P|2.3.1\rQRD|20260310101500|R|D|1|||RD|s-1|OTH|||T\r",
      "192.168.1.41:5100", {});
  // Header, patient, order and one closing record; the contents of the last are not compared.
  ASSERT_EQ(replies.size(), 4u);
  EXPECT_TRUE(replies[0].starts_with("H|\\^&|||SORVANTILE")) << replies[0];
  EXPECT_EQ(replies[1], "P|1||P-7||Meena|||F");
  // The query asked for s-1 in lower case. The sample is found all the same, and the reply carries
  // its number as stored.
  EXPECT_EQ(replies[2], "O|1|S-1||^^^HGB|R||||||A||||||||||||||O");
  EXPECT_EQ(count("SELECT COUNT(*) FROM analyser_messages WHERE direction = 'in' AND peer = '192.168.1.41:5100'"), 1);
  // The four records are kept as one outgoing message, not as four rows.
  EXPECT_EQ(count("SELECT COUNT(*) FROM analyser_messages WHERE direction = 'out'"), 1);

  // A message for an analyser there is no row of: nothing kept, nothing answered.
  EXPECT_TRUE(analysers->HandleMessageWith(bound, id + 100, "H|\\^&\rQ|1|^S-1||ALL\rL|1|N\r", "", {}).empty());
  // Still the one incoming and one outgoing row from the first query.
  EXPECT_EQ(count("SELECT COUNT(*) FROM analyser_messages"), 2);
}

// Two results name a picture. The WBC one was sent along with the message and is in no folder; the
// RBC one lies in the analyser's folder and was not sent. Only the first may show up.
TEST_P(IntakeTest, AHistogramFileComesFromWhatWasSentAlongNeverFromAFolderWhenRemote) {
  // The process id keeps runs that share the temporary directory from using each other's files.
  const std::string name = "sv-intake-test-" + std::to_string(::getpid()) + ".png";
  const auto inFolder = std::filesystem::temp_directory_path() / ("folder-" + name);
  { std::ofstream(inFolder, std::ios::binary) << kPicture; }
  const std::string message = "H|\\^&\rP|1\rO|1|S-1||^^^HGB|R\rR|1|^^^HGB|13.5|g/dL\rR|2|^^^WBC Histogram|PNG&x&" + name +
                              "\rR|3|^^^RBC Histogram|PNG&x&folder-" + name + "\rL|1|N\r";
  // Results, unlike a query, get no reply.
  EXPECT_TRUE(analysers->HandleMessageWith(bound, id, message, "agent", {{name, kPicture}}).empty());
  // Removed before the ASSERT below, which could end the test and leave the file behind.
  std::filesystem::remove(inFolder);
  // The run found its sample through S-1 and waits to be verified.
  EXPECT_EQ(count("SELECT COUNT(*) FROM analyser_runs WHERE status = 'to_verify' AND sample_id IS NOT NULL"), 1);
  std::int64_t run = 0;
  db->QueryRow(bound, "SELECT id FROM analyser_runs").scan(run);
  const auto shown = analysers->histograms(bound, *db, run, false);
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].which, "WBC");
  EXPECT_EQ(std::string(shown[0].image), "data:image/png;base64,iVBORw0KGgpJSERS");
}

// The addresses the handler gives, sorted, and the first port no analyser holds, active or not.
TEST_P(IntakeTest, TheSetupPageSortsTheAddressesAndFindsAFreePort) {
  // The fixture's own analyser was saved with no port, so 5100 is still the first free one.
  auto setup = analysers->Setup(bound, {"192.168.1.20", "10.0.0.5", "172.16.4.1"}, false);
  EXPECT_EQ(setup.addresses, (std::vector<std::string>{"10.0.0.5", "172.16.4.1", "192.168.1.20"}));
  EXPECT_EQ(setup.freePort, 5100);
  EXPECT_FALSE(setup.hosted);

  // B is not active but keeps its port. With 5100, 5101 and 5103 held, the first gap is 5102.
  for (const auto* row : {"('A', 5100, 1)", "('B', 5101, 0)", "('C', 5103, 1)"})
    db->Exec(bound, std::string("INSERT INTO analysers (name, port, active) VALUES ") + row);
  setup = analysers->Setup(bound, {}, true);
  EXPECT_EQ(setup.freePort, 5102);
  EXPECT_TRUE(setup.addresses.empty());
  EXPECT_TRUE(setup.serialPorts.empty());
  EXPECT_TRUE(setup.hosted);
}

// Runs every test of the fixture once on SQLite and once on PostgreSQL.
INSTANTIATE_TEST_SUITE_P(Both, IntakeTest, ::testing::Values(Backend::SQLite, Backend::Postgres),
                         test::backendName);

}  // namespace
}  // namespace sv::service
