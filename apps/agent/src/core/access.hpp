#pragma once

#include <kavro/operations.hpp>

// What an operation needs of the access mode: the column of the operation table that the one
// gate of the dispatcher checks.
namespace operations {

using kavro::Access;

}  // namespace operations
