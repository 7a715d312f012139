#pragma once
// What the signed-in profile reads from the wards, billing, update and ABDM subsystems. Each
// subsystem that is built adds its part: a statement of its own that gives one row, and the
// reading of that row's columns. The profile runs the parts' statements joined into one, so that
// it costs one statement however many parts there are. A part not built answers as a clinic
// without it would: no open ward, "slip" receipts at both tills, no release on offer, no ABHA
// desk and no Scan and Share.

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/describe.hpp>

#include "http/deps.hpp"

namespace sv {
class Ctx;
}

namespace sv::store {
class Rows;
}

namespace sv::http {

struct ReceiptFormats {
  std::string reception = "slip";
  std::string pharmacy = "slip";
};
BOOST_DESCRIBE_STRUCT(ReceiptFormats, (), (reception, pharmacy))

// A program release on offer.
struct UpdateOffer {
  std::string version;
  std::string released;
  std::vector<std::string> notes;
  std::string page;
};
BOOST_DESCRIBE_STRUCT(UpdateOffer, (), (version, released, notes, page))

// What the parts tell.
struct Profile {
  bool hasWards = false;
  ReceiptFormats receipts;
  std::optional<UpdateOffer> update;
  bool abha = false;
  bool scanShare = false;
};

// The parts that only some people are shown: the release on offer, and the ABDM services of the
// hosted edition.
struct ProfileAsk {
  bool update = false;
  bool abdm = false;
};

class ProfilePart {
 public:
  // `statement` is a named query of the part's module (its `sqlite` and `postgres` texts): a
  // SELECT of `columns` expressions with no FROM of its own (store::joinOneRow); `failure` is
  // the warning logged when the part cannot be read.
  template <class Query>
  ProfilePart(const Query& statement, int columns, std::string_view failure)
      : sqlite_(statement.sqlite), postgres_(statement.postgres), columns_(columns), failure_(failure) {}
  virtual ~ProfilePart() = default;

  // Whether the person is shown this part; a part not asked for is not read.
  virtual bool Asked(const ProfileAsk&) const { return true; }
  // The part's columns, from `first` on, into its share of `out`. Throws what it cannot read,
  // with `out` left as it was.
  virtual void Read(const Ctx& ctx, const store::Rows& row, int first, Profile& out) const = 0;

  std::string_view sqlite() const noexcept { return sqlite_; }
  std::string_view postgres() const noexcept { return postgres_; }
  int columns() const noexcept { return columns_; }
  std::string_view failure() const noexcept { return failure_; }

 private:
  std::string_view sqlite_, postgres_;
  int columns_;
  std::string_view failure_;
};

// The parts built, and for each set of parts a person can be asked, the statements of those
// parts joined once into the one statement that reads them: a part not asked for costs nothing.
class ProfileSources {
 public:
  ProfileSources() = default;
  // `before`'s parts and `part` after them.
  ProfileSources(const ProfileSources& before, std::shared_ptr<const ProfilePart> part);

  // The profile. Nothing fails it: a part that cannot be read is logged with its warning and
  // keeps its default.
  Profile Read(const Ctx& ctx, store::DB* db, const ProfileAsk& ask, const Logger& log) const;

 private:
  struct Placed {
    const ProfilePart* part;
    int first;  // its first column in the joined row
  };
  // The parts one ProfileAsk asks for, and their statement.
  struct Form {
    std::vector<Placed> parts;
    int columns = 0;
    std::string sqlite, postgres;
  };
  // A form for each value of ProfileAsk: update is bit 0, abdm bit 1.
  static std::size_t formOf(const ProfileAsk& ask) { return (ask.update ? 1u : 0u) | (ask.abdm ? 2u : 0u); }
  std::vector<std::shared_ptr<const ProfilePart>> parts_;
  std::array<Form, 4> forms_;
};

// Deps.Profile with `part` added after the parts of the modules assembled before.
void addProfilePart(Deps& deps, std::shared_ptr<const ProfilePart> part);

// The profile of the signed-in person from Deps.Profile, or the defaults when it is empty.
Profile readProfile(const Deps& deps, const Ctx& ctx, const ProfileAsk& ask);

}  // namespace sv::http
