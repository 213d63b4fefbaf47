// The protocol's texts, read and written with yyjson.
#include "control/protocol.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include "base/json_doc.h"
#include "output/text.h"
#include "session/view_parser.h"

namespace uptimectl {
namespace {

std::string write_line(yyjson_mut_doc *doc) {
    const std::optional<std::string> text = ue::json_text(doc, YYJSON_WRITE_NOFLAG);
    if (!text)  // only exhausted memory or a text that is not UTF-8
        return R"({"version":1,"ok":false,"exit":1,"error":"the answer could not be written as JSON"})"
               "\n";
    return *text + "\n";
}

// The owner comes back empty when the text does not parse, so callers test it before asking for
// the root. Values read from it point into its memory and die with it.
ue::YyjsonDoc read_json(std::string_view text) {
    // The text is copied by yyjson (no INSITU), so a view is enough.
    return ue::YyjsonDoc(yyjson_read(text.data(), text.size(), YYJSON_READ_NOFLAG));
}

// The "directory" member of a request or answer, when it has a whole one.
std::optional<DirectoryIdentity> directory_member(yyjson_val *root) {
    // yyjson's getters take a null value and give null back, so a missing member fails the check
    // below without one of its own. Negative, fractional and quoted numbers fail it too.
    yyjson_val *member = yyjson_obj_get(root, "directory");
    yyjson_val *device = yyjson_obj_get(member, "dev");
    yyjson_val *inode = yyjson_obj_get(member, "ino");
    if (!yyjson_is_uint(device) || !yyjson_is_uint(inode)) return std::nullopt;
    return DirectoryIdentity{yyjson_get_uint(device), yyjson_get_uint(inode), json_string(member, "path")};
}

}  // namespace

std::optional<DirectoryIdentity> directory_identity(const std::string &dir) {
    struct stat st {};
    if (stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
    return DirectoryIdentity{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino), dir};
}

std::string with_directory(std::string_view text, const DirectoryIdentity &directory) {
    // Every text here is an object with members, written on one line: the
    // new member goes first.
    if (text.size() < 2 || text.front() != '{') return std::string(text);
    JsonBuilder member;
    yyjson_mut_obj_add_uint(member.doc(), member.root(), "dev", directory.device);
    yyjson_mut_obj_add_uint(member.doc(), member.root(), "ino", directory.inode);
    // A path need not be UTF-8. Adding such a one would make write_line fall back to its error
    // text, which would then be nested here as the directory.
    if (is_valid_utf8(directory.path)) member.set("path", directory.path);  // only for messages
    std::string member_text = write_line(member.doc());
    member_text.pop_back();  // its newline
    // The text's opening brace is dropped and its own newline kept: {"version":1} with device 5,
    // inode 7 and path /a becomes {"directory":{"dev":5,"ino":7,"path":"/a"},"version":1}. An
    // empty object takes no comma, as nothing follows the new member.
    return "{\"directory\":" + member_text + (text[1] == '}' ? "" : ",") + std::string(text.substr(1));
}

std::string Request::string_arg(const char *key) const {
    return json_string(args, key);
}
int64_t Request::int_arg(const char *key, int64_t fallback) const {
    return json_int(args, key, fallback);
}
double Request::real_arg(const char *key, double fallback) const {
    return json_real(args, key, fallback);
}
// Only a JSON true counts: a missing member, 1 or "true" gives false, and so does a request
// without args.
bool Request::bool_arg(const char *key) const {
    return yyjson_is_true(yyjson_obj_get(args, key));
}

std::optional<Request> parse_request(std::string_view text, std::string &error) {
    Request request;
    // The document moves into the request because args points into it; args must not be used once
    // the request is gone.
    request.doc = read_json(text);
    yyjson_val *root = request.doc ? yyjson_doc_get_root(request.doc.get()) : nullptr;
    if (!yyjson_is_obj(root)) {
        error = "the request is not a JSON object";
        return std::nullopt;
    }
    // The fallback of -1 marks a request without a version, and any negative one is reported as
    // "(none)". This check precedes those of the command and args, so a peer of another version
    // learns of the mismatch and not of a detail of its layout.
    const int64_t version = json_int(root, "version", -1);
    if (version != CONTROL_PROTOCOL_VERSION) {
        error = fmt::format("protocol version {} is not spoken here; this daemon speaks version {}",
                            version < 0 ? std::string("(none)") : std::to_string(version),
                            CONTROL_PROTOCOL_VERSION);
        return std::nullopt;
    }
    request.command = json_string(root, "command");
    if (request.command.empty()) {
        error = "the request names no command";
        return std::nullopt;
    }
    request.directory = directory_member(root);
    request.args = yyjson_obj_get(root, "args");
    // Absent args are a null pointer and pass, while an explicit "args": null is a value that is
    // no object and is refused.
    if (request.args != nullptr && !yyjson_is_obj(request.args)) {
        error = "the request's args are not an object";
        return std::nullopt;
    }
    return request;
}

JsonBuilder::JsonBuilder() : doc_(yyjson_mut_doc_new(nullptr)) {
    if (!doc_) throw std::bad_alloc();
    root_ = yyjson_mut_obj(doc_.get());
    yyjson_mut_doc_set_root(doc_.get(), root_);
}

// The value is copied into the document but the key is not: it must outlive the builder, as a
// literal does. A key set twice is written twice, since yyjson does not look for an earlier
// member.
JsonBuilder &JsonBuilder::set(const char *key, std::string_view value) {
    yyjson_mut_obj_add_strncpy(doc_.get(), root_, key, value.data(), value.size());
    return *this;
}
JsonBuilder &JsonBuilder::set(const char *key, int64_t value) {
    yyjson_mut_obj_add_sint(doc_.get(), root_, key, value);
    return *this;
}
JsonBuilder &JsonBuilder::set(const char *key, double value) {
    yyjson_mut_obj_add_real(doc_.get(), root_, key, value);
    return *this;
}
// It has a name of its own because a string literal converts to bool in preference to string_view,
// so a bool overload of set would capture literal texts.
JsonBuilder &JsonBuilder::set_bool(const char *key, bool value) {
    yyjson_mut_obj_add_bool(doc_.get(), root_, key, value);
    return *this;
}

JsonBuilder &JsonBuilder::set_texts(const char *key, const std::vector<std::string> &values) {
    yyjson_mut_val *array = yyjson_mut_arr(doc_.get());
    for (const std::string &value : values)
        yyjson_mut_arr_append(array, yyjson_mut_strncpy(doc_.get(), value.data(), value.size()));
    yyjson_mut_obj_add_val(doc_.get(), root_, key, array);
    return *this;
}

JsonBuilder &JsonBuilder::append(const char *key, const JsonBuilder &item) {
    // The array is looked up by key on each call, so items keep the order of the calls. The item
    // is copied deeply because its values belong to its own document; it may be changed or
    // destroyed afterwards.
    yyjson_mut_val *array = yyjson_mut_obj_get(root_, key);
    if (array == nullptr) {
        array = yyjson_mut_arr(doc_.get());
        yyjson_mut_obj_add_val(doc_.get(), root_, key, array);
    }
    yyjson_mut_arr_append(array, yyjson_mut_val_mut_copy(doc_.get(), item.root()));
    return *this;
}

std::string request_text(std::string_view command, const JsonBuilder &args) {
    JsonBuilder request;
    request.set("version", CONTROL_PROTOCOL_VERSION).set("command", command);
    // The copy puts the args into the request's own document, which leaves the caller's builder
    // untouched and free to go first.
    yyjson_mut_obj_add_val(request.doc(), request.root(), "args",
                           yyjson_mut_val_mut_copy(request.doc(), args.root()));
    return write_line(request.doc());
}

// A result holding text that is not UTF-8 cannot be written, and the client then gets write_line's
// failure answer in place of this one.
std::string ok_answer(const JsonBuilder &result) {
    JsonBuilder answer;
    answer.set("version", CONTROL_PROTOCOL_VERSION).set_bool("ok", true);
    yyjson_mut_obj_add_val(answer.doc(), answer.root(), "result",
                           yyjson_mut_val_mut_copy(answer.doc(), result.root()));
    return write_line(answer.doc());
}

std::string error_answer(std::string_view message, int exit_status) {
    JsonBuilder answer;
    // The status is widened explicitly, since a plain int converts equally well to int64_t and
    // double and the call to set would be ambiguous.
    answer.set("version", CONTROL_PROTOCOL_VERSION)
        .set_bool("ok", false)
        .set("exit", int64_t{exit_status})
        .set("error", message);
    return write_line(answer.doc());
}

std::string Answer::string_of(const char *key) const {
    return json_string(result, key);
}
int64_t Answer::int_of(const char *key, int64_t fallback) const {
    return json_int(result, key, fallback);
}

Answer parse_answer(std::string_view text) {
    Answer answer;
    answer.doc = read_json(text);
    yyjson_val *root = answer.doc ? yyjson_doc_get_root(answer.doc.get()) : nullptr;
    if (!yyjson_is_obj(root) || json_int(root, "version", -1) != CONTROL_PROTOCOL_VERSION) {
        answer.error =
            "the daemon's answer is not of protocol version " + std::to_string(CONTROL_PROTOCOL_VERSION);
        return answer;
    }
    // Read before the outcome is looked at, so that a failure answer also tells which directory
    // the daemon serves.
    answer.directory = directory_member(root);
    answer.ok = yyjson_is_true(yyjson_obj_get(root, "ok"));
    if (!answer.ok) {
        answer.exit_status = static_cast<int>(json_int(root, "exit", 1));
        answer.error = json_string(root, "error");
        return answer;
    }
    answer.result = yyjson_obj_get(root, "result");
    // Keeps the rule that an ok answer has an object as its result. The exit status is still its
    // default of 1 here.
    if (!yyjson_is_obj(answer.result)) {
        answer.ok = false;
        answer.error = "the daemon's answer has no result";
    }
    return answer;
}

}  // namespace uptimectl
