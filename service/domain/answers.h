#pragma once

#include "domain/analytics.h"

#include <QString>

// Answers to the questions operators ask most, in a sentence or two with figures from the
// fleet. The question is only searched for words: nothing in it is run or put into a query.
namespace Answers {

// Longer questions are refused.
inline constexpr int maxQuestionLength = 500;

QString answer(const Analytics::FleetFigures &fleet, const QString &question);

} // namespace Answers
