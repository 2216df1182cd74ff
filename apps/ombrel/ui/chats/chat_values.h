// The chat records that views hand to one another as QML values: a row's
// message, a stamp's ticker, a sheet's continuation or parent thread travel
// as QVariants holding the record itself, so the rules that read them stay in
// C++ and see absent and empty fields apart.
#pragma once

#include "chat_display.h"
#include "hub_records.h"
#include "threads.h"

#include <QMetaType>

Q_DECLARE_METATYPE(ombrel::Message)
Q_DECLARE_METATYPE(ombrel::ThreadHead)
Q_DECLARE_METATYPE(ombrel::Ticker)
Q_DECLARE_METATYPE(ombrel::AnswerContinuation)
