// The environment's records that views hand to one another as QML values: a
// note row's note, a file row's file, a transfer row's transfer travel as
// QVariants holding the record itself, so the rules that read them stay in
// C++ and see absent and empty fields apart.
#pragma once

#include "environment.h"
#include "transfers.h"

#include <QMetaType>

Q_DECLARE_METATYPE(ombrel::Note)
Q_DECLARE_METATYPE(ombrel::TeamFile)
Q_DECLARE_METATYPE(ombrel::Transfer)
