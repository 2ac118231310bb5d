// src/l10n/rtti_object.h
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/type_info.h"

namespace orvid::l10n {

// The localisation code reads and writes the properties of live user-interface
// objects by name, without knowing the toolkit behind them. The GUI layer
// gives each live object a view of this interface; tests give plain objects.

// Member visibility, lowest first.
enum class TMemberVisibility : uint8_t { mvPrivate, mvProtected, mvPublic, mvPublished };

class IRttiObject;
using IRttiObjectPtr = std::shared_ptr<IRttiObject>;

// What the type information says of one property.
struct TRttiProperty {
    std::string name;                       // as the object spells it
    base::TTypeKind kind = base::TTypeKind::tkUnknown;
    std::string type_name;                  // declared type: "string", "Boolean", "TFont", "TStrings"
    bool writable = false;
    bool is_string_list = false;            // a class property holding a list of strings
    TMemberVisibility visibility = TMemberVisibility::mvPublished;
};

// A property value. Ordinal kinds (integer, enumeration, 64-bit) use
// `ordinal`, floating point `real`, character and text kinds and sets `text`
// (a set as "[a,b]"), a string-list class `lines`, other class kinds `object`
// (empty for a nil object).
struct TRttiValue {
    base::TTypeKind kind = base::TTypeKind::tkUnknown;
    int64_t ordinal = 0;
    double real = 0;
    std::string text;
    std::vector<std::string> lines;
    bool is_string_list = false;
    IRttiObjectPtr object;

    static TRttiValue of_text(std::string s) {
        TRttiValue v;
        v.kind = base::TTypeKind::tkUString;
        v.text = std::move(s);
        return v;
    }
    static TRttiValue of_lines(std::vector<std::string> l) {
        TRttiValue v;
        v.kind = base::TTypeKind::tkClass;
        v.is_string_list = true;
        v.lines = std::move(l);
        return v;
    }
};

// One live object seen through its type information. A view does not own the
// object; once the object is gone every look-up answers false. Views are used
// on the thread that owns the object (the GUI thread for widgets).
class IRttiObject {
public:
    virtual ~IRttiObject() = default;
    // The class name ("QPushButton", "TButton").
    virtual std::string class_name() const = 0;
    // True for components (objects of the form tree, which carry a name).
    virtual bool is_component() const = 0;
    // The component's own name, possibly empty; for other objects the text of
    // their property "name" when they have one, else empty.
    virtual std::string object_name() = 0;
    // Finds a property of the object's class by name, ignoring case as the
    // type information does; false when the class has none.
    virtual bool find_property(std::string_view name, TRttiProperty& info) = 0;
    // Reads the property found by find_property; false when it cannot be read.
    virtual bool read_property(const TRttiProperty& info, TRttiValue& value) = 0;
    // Writes the property; false when it cannot be written or the value does
    // not fit its type.
    virtual bool write_property(const TRttiProperty& info, const TRttiValue& value) = 0;
    // The address of the live object: equal for two views of one object.
    virtual const void* identity() = 0;
};

// The name under which an object is addressed: its name, or "@" and its class
// name when it has none. Empty for a null view.
std::string rtti_display_name(IRttiObject* obj);

// Follows a property path ("Font.Size": every part but the last a property
// holding an object) from obj. On success holder is the object that owns the
// last property and info describes it. A missing part, or an intermediate
// value that is not an object or is nil, answers false. A path without "." (or
// whose first "." is its first character) names a property of obj itself.
bool resolve_property_path(const IRttiObjectPtr& obj, std::string_view path, IRttiObjectPtr& holder,
                           TRttiProperty& info);

}  // namespace orvid::l10n
