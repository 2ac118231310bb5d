// src/l10n/live_object.h
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// How the localisation sees the objects of the user interface without knowing
// the widget toolkit: the GUI layer wraps each of its components in a
// TLiveObject, and the originals bind their references to these wrappers.
namespace orvid::l10n {

// What a property holds, as far as writing a translated text goes.
enum class EPropertyKind : uint8_t {
    pk_missing,      // no such property
    pk_string,       // any text
    pk_font,         // a font object (its properties written one by one)
    pk_string_list,  // a list of texts (a string list or a class derived from one)
    pk_object,       // any other object
    pk_other,        // any other type
};

// The part a component plays in the component tree.
enum class ELiveRole : uint8_t { lr_other, lr_application, lr_form, lr_frame };

// One live object of the user interface (a component, a style element, a font,
// a string list). Owned by the GUI layer; the localisation holds plain
// pointers to it and the GUI layer unbinds them before the object goes away.
// Called on the GUI thread.
class TLiveObject {
public:
    virtual ~TLiveObject() = default;

    virtual std::string class_name() const = 0;
    // True for a component of the framework (forms, frames, controls).
    virtual bool is_component() const { return false; }
    // A component's Name; for another object its property "name" as text;
    // nullopt when the object has no name at all.
    virtual std::optional<std::string> name() const = 0;
    // The framework's parent component; nullptr when none.
    virtual TLiveObject* parent_component() const { return nullptr; }
    virtual ELiveRole role() const { return ELiveRole::lr_other; }
    // The style name of a styled object; empty when none.
    virtual std::string style_name() const { return {}; }
    // The size of a container object; false for an object that is none.
    virtual bool container_size(float& cx, float& cy) const {
        (void)cx;
        (void)cy;
        return false;
    }

    // ---- Properties of the object's class --------------------------------
    // The kind of property `name`, and whether it can be written.
    virtual EPropertyKind property_kind(const std::string& name, bool& writable) const = 0;
    // The object held by an object-valued property; nullptr when there is none.
    virtual TLiveObject* object_property(const std::string& name) = 0;
    // Writes a text property; false when it cannot be written.
    virtual bool write_string(const std::string& name, const std::string& value) = 0;
    // The names of the class's properties (used on fonts).
    virtual std::vector<std::string> property_names() const = 0;
    // Writes a property from its text, converted by the platform's value
    // conversion (numbers, style sets); false when it cannot be converted.
    virtual bool write_property_text(const std::string& name, const std::string& text) = 0;

    // ---- String lists (only for objects a pk_string_list property holds) ---
    virtual int32_t string_count() const { return 0; }
    virtual void set_string(int32_t index, const std::string& value) {
        (void)index;
        (void)value;
    }
    virtual void begin_update() {}
    virtual void end_update() {}
};

// A watch on a user-interface object that shows an original (an editor's
// row). The GUI layer builds it on its free notifier: once the object is
// destroyed, the link answers no object.
class IGuiLink {
public:
    virtual ~IGuiLink() = default;
    // True with obj when the watched object is alive and is of the class named
    // class_name or derives from it.
    virtual bool have_client(std::string_view class_name, void*& obj) const = 0;
};

// Component paths: how references name a component.
// "" for nullptr; the name; "@" + class name when the object has no name.
std::string component_name(const TLiveObject* obj);
// The path of parent components down to obj, joined by "."; see the header of
// originals.h for where the walk stops.
std::string component_path(const TLiveObject* obj, bool designing);
// The object's style name; "" for nullptr.
std::string style_name(const TLiveObject* obj);

}  // namespace orvid::l10n
