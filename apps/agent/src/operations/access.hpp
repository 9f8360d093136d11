#pragma once

// What an operation needs of the access mode: the column of the operation table that the one
// gate of the dispatcher checks.
namespace operations {

// `relocate`: "move" and "delete", which the guard also keeps from taking a folder that holds a
// protected one. `shell`: "exec", which has no path to guard.
enum class Access { read, write, relocate, shell };

}  // namespace operations
