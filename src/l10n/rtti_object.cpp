// src/l10n/rtti_object.cpp
#include "l10n/rtti_object.h"

namespace orvid::l10n {

std::string rtti_display_name(IRttiObject* obj) {
    if (!obj) return {};
    std::string name = obj->object_name();
    if (name.empty()) return "@" + obj->class_name();
    return name;
}

bool resolve_property_path(const IRttiObjectPtr& obj, std::string_view path, IRttiObjectPtr& holder,
                           TRttiProperty& info) {
    // Reset first, so each false return leaves holder null and a caller never keeps an owner from
    // an earlier call.
    holder.reset();
    if (!obj) return false;
    const size_t dot = path.find('.');
    if (dot == std::string_view::npos || dot == 0) {
        if (!obj->find_property(path, info)) return false;
        holder = obj;
        return true;
    }
    std::vector<std::string_view> parts;
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find('.', start);
        if (end == std::string_view::npos) end = path.size();
        // Empty parts are dropped, so "Font..Size" and "Font.Size." both give "Font" and "Size". A
        // path such as "Font." leaves one part, and the loop below then runs no step, so the part
        // is looked up on obj itself.
        if (end > start) parts.push_back(path.substr(start, end - start));
        start = end + 1;
    }
    if (parts.empty()) return false;
    IRttiObjectPtr current = obj;
    for (size_t i = 0; i + 1 < parts.size(); ++i) {
        TRttiProperty step;
        if (!current->find_property(parts[i], step)) return false;
        if (step.kind != base::TTypeKind::tkClass || step.is_string_list) return false;
        TRttiValue v;
        if (!current->read_property(step, v) || !v.object) return false;
        // The shared pointer keeps the intermediate view alive after v goes out of scope at the
        // end of this step.
        current = v.object;
    }
    if (!current->find_property(parts.back(), info)) return false;
    holder = current;
    return true;
}

}  // namespace orvid::l10n
