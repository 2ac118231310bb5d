// src/engine/ffprobe_section.h
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/exception.h"
#include "base/stream.h"
#include "base/type_info.h"
#include "engine/probe_records.h"

namespace orvid::engine {

// A tree of the sections of ffprobe's default text output ("[STREAM]",
// "key=value", "TAG:language=eng", "DISPOSITION:default=1", "[/STREAM]")
// that assigns itself onto records by field name: the key codec_name lands in
// the field codec_name, the STREAM sections in the array field streams.
//
// The text is outside input: no line, count or nesting depth makes the parser
// fail other than by its result; values that do not convert leave their
// fields alone; deep trees are released without recursion. Text is kept as
// UTF-8, ill-formed sequences replaced by U+FFFD.
//
// Ownership: a section owns its children; the parent link is weak. clear()
// on the root releases the tree. No lock: one thread at a time uses a tree.

// Misuse: assignment onto a record with a field kind the assignment does not
// handle (a fixed-size array, ...). Its message is "ToDo".
using BaseException = base::Exception;
ORVID_EXCEPTION(EffprobeSectionError, BaseException);

class Iffprobe_section;
using Pffprobe_section = std::shared_ptr<Iffprobe_section>;

class Iffprobe_section {
public:
    virtual ~Iffprobe_section() = default;
    virtual std::string section_name() const = 0;
    virtual std::vector<Pffprobe_section> sections() const = 0;
    // The plain values in the order their keys first came.
    virtual std::vector<std::pair<std::string, std::string>> values() const = 0;
    virtual std::vector<Tffmpeg_tag> tags() const = 0;
    // Empties the name, the values, the tags and every child, and drops the
    // children and the parent link.
    virtual void clear() = 0;
    virtual Pffprobe_section add_section(const std::string& name) = 0;
    // Stores one value; false for "N/A", which is not stored.
    virtual bool set_value(const std::string& value_name, const std::string& value) = 0;
    // Whether the key (lower-cased, cut at its first colon after the first
    // character) has a value.
    virtual bool have_value(const std::string& value_name) const = 0;
    // Takes one line; returns the section that takes the next line, none when
    // a footer closes a root.
    virtual Pffprobe_section parse_line(const std::string& line) = 0;
    // Clears the section, names it fn and reads the file; true when every
    // header was closed by its footer.
    virtual bool parse_file(const std::string& fn) = 0;
    // Each element is one line.
    virtual bool parse_array(const std::vector<std::string>& lines) = 0;
    // Assigns the section onto the variable at instance, whose type is
    // described by type. A record: the number of plain fields set here and in
    // record-typed children; a string: every value as key=value joined by
    // CR LF, result 0; any other type: -1, nothing written.
    virtual int32_t rtti_assignto(void* instance, const base::TypeInfo& type) = 0;
    // Typed lookups of the whole key lower-cased. Absent: false, output
    // untouched (have_string empties it first). Present but not convertible:
    // false.
    virtual bool have_boolean(const std::string& value_name, bool& value) const = 0;
    virtual bool have_int(const std::string& value_name, int32_t& value) const = 0;
    virtual bool have_int64(const std::string& value_name, int64_t& value) const = 0;
    // Adds the listed members to the set variable; false when some name
    // selects no member (the others are added all the same).
    virtual bool have_set(const std::string& value_name, void* value, const base::TypeInfo& set_type) const = 0;
    virtual bool have_single(const std::string& value_name, float& value) const = 0;
    virtual bool have_double(const std::string& value_name, double& value) const = 0;
    virtual bool have_string(const std::string& value_name, std::string& value) const = 0;
    // Appends the children named section_name (case ignored); with recursive,
    // a matching child's own matches come before it.
    virtual bool have_sections(const std::string& section_name, std::vector<Pffprobe_section>& list,
                               bool recursive) const = 0;

    // Reads a whole stream in blocks of 131,072 bytes, line by line. An
    // incomplete last line is dropped; a line longer than the block ends the
    // reading. True when every header was closed by its footer.
    virtual bool parse_stream(base::Stream& s) = 0;

    template <typename R>
    int32_t assign_to(R& record) {
        return rtti_assignto(&record, base::type_info_of<R>());
    }
};

Pffprobe_section new_ffprobe_section(const std::string& section_name);

// ffprobe's escaped output read into the section tree above. ffprobe's
// default output prints tag values raw, so a title holding a line break and
// "duration=100000" or "[STREAM]" would add a value or a section of its own;
// every ffprobe run whose output goes into a section tree therefore asks for
// the "ini" writer (ffprobe_output_args), which escapes line breaks, "=",
// ":", "#" and backslashes in keys and values, and this reader builds the
// same tree the default output gives:
//   [streams.stream.0]            a STREAM section under the root
//   [streams.stream.0.tags]       its next lines are TAG:<key>=<value>
//   [streams.stream.0.disposition] its next lines are DISPOSITION:<key>=<value>
//   [streams.stream.0.side_data_list.side_data.0]  a SIDE_DATA section in it
//   [format], [error], [program_version]            sections under the root
// An element of an array ("name.element.N") is a section named after the
// element in upper case, child of the element it is in; any other part of a
// header below the root names a key prefix ("tags" gives "TAG:"). A text
// line can never open a section or add a value to another one than its own.
//
// The output has no footers, so a tree is complete when ffprobe ended with
// exit code 0. Not thread-safe: one thread feeds one reader.
class Tffprobe_ini_reader {
public:
    explicit Tffprobe_ini_reader(Pffprobe_section root);
    // One output line; its line break may still be on it. Comments, empty
    // lines and lines of no known form change nothing.
    void parse_line(std::string_view line);
    void parse_lines(const std::vector<std::string>& lines) {
        for (const auto& l : lines) parse_line(l);
    }
    const Pffprobe_section& root() const { return Froot; }

    // An escaped key or value as it was before ffprobe escaped it.
    static std::string unescape(std::string_view text);

private:
    Pffprobe_section section_for(const std::string& header, std::string& prefix);

    Pffprobe_section Froot;
    Pffprobe_section Fcurrent;  // takes the values; none before a header
    std::string Fprefix;         // "TAG:" and kin, for the values of a nested part
    // Element sections by their header path ("streams.stream.0").
    std::unordered_map<std::string, Pffprobe_section> Felements;
};

// The ffprobe options that select the output Tffprobe_ini_reader reads.
std::vector<std::string> ffprobe_output_args();

// Text rules of the lookups, exposed for the callers that read ffprobe's
// values themselves. Integers: leading blanks, a sign, decimal digits, or
// hexadecimal digits after "0x", "x" or "$" (which may fill the whole
// unsigned width); the value must fit. Floats: "." whatever the locale.
// Booleans: a number (non-zero true) or "true"/"false" in any case.
bool ffprobe_text_to_int(const std::string& text, int bits, bool is_signed, int64_t& value);
bool ffprobe_text_to_uint64(const std::string& text, uint64_t& value);
bool ffprobe_text_to_double(const std::string& text, double& value);
bool ffprobe_text_to_bool(const std::string& text, bool& value);

}  // namespace orvid::engine
