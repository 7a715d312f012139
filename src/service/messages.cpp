/*
 * Builds the consent change as SQL text with its bound values and leaves running it to the caller;
 * count says how many of the three value slots the placeholders use.
 */
#include "service/messages.hpp"

namespace sv::service {

ConsentUpdate consentUpdate(std::int64_t patientId, bool agree, Time now) {
  // COALESCE keeps an earlier consent time, so agreeing twice moves only updated_at.
  if (agree)
    return {"UPDATE patients SET whatsapp_consent_at = COALESCE(whatsapp_consent_at, ?), updated_at = ? WHERE id = ?",
            {store::toValue(now), store::toValue(now), store::toValue(patientId)},
            3};
  return {"UPDATE patients SET whatsapp_consent_at = NULL, updated_at = ? WHERE id = ?",
          {store::toValue(now), store::toValue(patientId)},
          2};
}

}  // namespace sv::service
