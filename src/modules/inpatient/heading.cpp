/*
 * Reads one row for a stay and makes of it the heading shared by the stay's documents, leaving
 * empty what the row does not have.
 */
#include "modules/inpatient/heading.hpp"

#include "core/time.hpp"
#include "modules/billing/printing.hpp"
#include "modules/inpatient/queries.hpp"
#include "modules/inpatient/rows.hpp"
#include "store/db.hpp"

namespace sv::service {

StayHeading stayHeading(const Ctx& ctx, store::DB& db, std::int64_t stayId) {
  std::optional<StayHeadingRow> row;
  try {
    row = db.Maybe(ctx, q::stay_heading, stayId);
  } catch (const std::exception& e) {
    throw wrap(e, "reading the stay");
  }
  // Thrown outside the try, so an unknown stay keeps its own kind and is not wrapped as a failed
  // read.
  if (!row) throw Error(ErrNotFound);
  StayHeading h{.number = row->number,
                .patientName = row->patientName,
                .patientCode = row->patientCode,
                .ageSex = ageSex(row->ageYears, row->sex),
                .consultant = row->consultant,
                .fromKind = row->fromKind};
  // Each part may be missing on its own; the separator only stands between two.
  h.bed = row->bedLabel;
  // With a ward but no bed label the text is the ward's name alone, without a leading comma.
  if (!row->wardName.empty()) h.bed += (h.bed.empty() ? "" : ", ") + row->wardName;
  if (const auto at = ParseSQLTime(row->admittedAt)) h.admittedAt = RFC3339(*at);
  return h;
}

}  // namespace sv::service
