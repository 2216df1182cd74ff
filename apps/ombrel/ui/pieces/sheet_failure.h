// The text a sheet that waits for the Store shows for a failed save: the
// hub's description of its error, or the error's own text.
#pragma once

#include <QString>

#include <exception>

namespace ombrel {

QString sheetFailure(std::exception_ptr error);

}  // namespace ombrel
