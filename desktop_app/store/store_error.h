// The error of the local data store: every failure of the database or of the
// secret envelope, with a message for the user.
#pragma once

#include "backend/errors.h"

namespace pavro {

class StoreError : public OperationFailed {
  public:
    using OperationFailed::OperationFailed;
};

}  // namespace pavro
