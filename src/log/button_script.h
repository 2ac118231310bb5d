// src/log/button_script.h
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/exception.h"

// The buttons of a dialog: a list of records (caption, action, named
// properties such as "modalresult", "StyleLookup" or "hint") that a dialog
// form turns into controls, and the one-line button script they are written
// to and read from:
//
//     Yes<modalresult="6">, No<modalresult="7" StyleLookup="ButtonStyleActionNoYuq">
//
// Items are separated by commas outside double quotes; each item is a caption
// followed by an attribute block in angle brackets. Values may be quoted and
// hold C-like escapes. A list is a plain value: one thread at a time.
namespace orvid::log {

// Raised by the script reader on an escape it does not know.
using BaseException = base::Exception;
ORVID_EXCEPTION(EButtonScriptError, BaseException);

enum TButtonType : uint8_t {
    OKButton,
    CancelButton,
    YesButton,
    NoButton,
    AbortButton,
    RetryButton,
    IgnoreButton,
    CloseButton,
    HelpButton,
    TryAgainButton,
    ContinueButton,
    AllButton,
    NoToAllButton,
    YesToAllButton,
};
// Bit n stands for the type of value n.
using TButtonSet = uint16_t;
constexpr TButtonSet button_bit(TButtonType t) { return static_cast<TButtonSet>(1u << t); }

struct TObjProp {
    std::string name;
    std::string value;
    bool operator==(const TObjProp&) const = default;
};

struct TButtonRec {
    // The control that shows the button; not owned, set by the form.
    void* Obj = nullptr;
    std::string Caption;
    std::string Action;
    std::vector<TObjProp> props;

    void init();
    // The item of this button in a script.
    std::string GetScript() const;
    // The first "modalresult" property as a decimal number; 0 when there is
    // none or it is not a number.
    int32_t ModalResult() const;
};

// Called for one button, which it may change; clearing go_on stops the walk.
using TButtonRecEnumCallback = std::function<void(TButtonRec& button, bool& go_on)>;

class TButtonList : public std::vector<TButtonRec> {
public:
    // Appends the buttons of a script (the list is not emptied first); true.
    // Raises EButtonScriptError on an unknown escape; buttons read before it
    // stay in the list.
    bool ParseButtons(std::string_view MetaSource);
    // Every button's item joined with ",".
    std::string GetScript() const;
    // One "Ok" button with modal result 1.
    void SetDefault();
    TButtonSet GetButtonSet() const;
    // The message-box button code of the set (0 for any set without one).
    uint32_t GetMSWindowsButtonSet() const;
    bool GetButton(int32_t ModalRes, TButtonRec& br) const;
    bool FindButton(const void* o, TButtonRec& br) const;
    // i must be a valid index (raises EButtonScriptError otherwise).
    void SetButtonObject(int i, void* o);
    void ClearButtonObjects();
    // Number of calls made.
    int ForEach(const TButtonRecEnumCallback& CB);
};

// Reads one attribute of an item from pos: name, value and whether one was
// read. pos always moves past what was read; exposed for tests.
bool read_button_attribute(std::string_view item, size_t& pos, std::string& name, std::string& value);

}  // namespace orvid::log
