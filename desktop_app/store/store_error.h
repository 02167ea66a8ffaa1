// The errors of the local data store: every failure of the database or of the
// secret envelope, with a message for the user.
#pragma once

#include "backend/errors.h"

namespace pavro {

class StoreError : public OperationFailed {
  public:
    using OperationFailed::OperationFailed;
};

// A saved key that cannot be read back in the clear on this machine now: the
// per-user key file is unusable or gone, or the envelope is damaged or was
// sealed elsewhere. Never answered with the envelope itself, which must not
// reach a relay as if it were the key.
class SavedKeyUnreadable : public StoreError {
  public:
    using StoreError::StoreError;
};

}  // namespace pavro
