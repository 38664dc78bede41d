#pragma once
// The words of a delivery: the text the inbox hook puts into a session's
// context, and the wake writes to standard error, made from what the
// delivery operation returns (bm_op_inbox: the handle, the cards shown
// now, how many there are in all).
//
// The cards are another agent's words inside our frame, so every value of
// theirs is cut and shown so that it cannot speak as the frame: quoted
// values escaped as in a JSON string, characters that would not show
// written as escapes (bm_shown_text), the summary kept on its line.

#include <cstddef>
#include <string>
#include <vector>

#include "blackboard/sessions.h"

// One delivery's text is at most this many characters; the cards that do
// not fit are counted in its last line.
inline constexpr size_t kDeliveryMaxChars = 10000;

// The text a session is given: the handle's introduction when asked, then
// the cards newest first, at most kDeliveryMaxCards within
// kDeliveryMaxChars, and one line for the rest (`total` cards in all).
// Empty when there is neither introduction nor card.
std::string bm_delivery_text(const std::string& handle, bool introduce,
                             const std::vector<DeliveredCard>& cards, size_t total);
