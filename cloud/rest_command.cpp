/*
 * Builds one REST method call from parameters prepared from metadata, sends it through the
 * connection and reads typed results back from the JSON reply. Prepare turns the metadata into
 * RestParameter slots in the same order. Run splits the input parameters between URL segments and
 * a JSON body, sends them and keeps the reply. The Read* methods map a parameter ordinal to its
 * position among result parameters, parse the body once into parsed_ and pick that entry of its
 * "result" array. Each Run drops the previous reply, parsed JSON and registered objects, so
 * references returned by ResultValue must not be used after the next Execute.
 */
#include "cloud/rest_command.hpp"

#include <algorithm>
#include <stdexcept>

namespace kqz::cloud {
namespace {

// Parameters of the JSON value type cannot go into a URL segment; Run moves them, and every input
// after them, into the body.
bool IsComplex(const DSRestParameterMetaData& meta) {
    return meta.DBXType == DBXDataTypes::JsonValueType;
}

bool IsInput(const DSRestParameterMetaData& meta) {
    return meta.Direction == DSRestParamDirection::Input ||
           meta.Direction == DSRestParamDirection::InputOutput;
}

bool IsResult(const DSRestParameterMetaData& meta) {
    return meta.Direction == DSRestParamDirection::Output ||
           meta.Direction == DSRestParamDirection::InputOutput ||
           meta.Direction == DSRestParamDirection::ReturnValue;
}

}  // namespace

// A TJSONObject alternative holding a null pointer counts as null just like the monostate
// alternative.
bool RestParameter::IsNull() const noexcept {
    if (const auto* object = std::get_if<std::unique_ptr<TJSONObject>>(&value_)) {
        return *object == nullptr;
    }
    return std::holds_alternative<std::monostate>(value_);
}

std::string RestParameter::ToJson() const {
    if (IsNull()) {
        return "null";
    }
    if (const auto* text = std::get_if<std::string>(&value_)) {
        // nlohmann::json quotes and escapes the text: a"b becomes "a\"b".
        return nlohmann::json(*text).dump();
    }
    if (const auto* flag = std::get_if<bool>(&value_)) {
        return *flag ? "true" : "false";
    }
    if (const auto* json = std::get_if<JsonText>(&value_)) {
        // JsonText is emitted verbatim, without being parsed or checked.
        return json->text;
    }
    return std::get<std::unique_ptr<TJSONObject>>(value_)->dump();
}

std::string RestParameter::ToUrlText() const {
    if (IsNull()) {
        return "null";
    }
    if (const auto* text = std::get_if<std::string>(&value_)) {
        // The raw text is returned here; MethodUrl percent-encodes it when it builds the URL.
        return *text;
    }
    if (const auto* flag = std::get_if<bool>(&value_)) {
        return *flag ? "true" : "false";
    }
    // JsonText and objects appear in the URL in their JSON form.
    return ToJson();
}

void RestCommand::Prepare(std::span<const DSRestParameterMetaData> metadata) {
    parameters_.clear();
    parameters_.reserve(metadata.size());
    for (const auto& meta : metadata) {
        // One parameter per metadata entry, in metadata order; ResultIndex treats ordinals as
        // positions in this list.
        parameters_.emplace_back(meta);
    }
    prepared_ = true;
}

void RestCommand::Execute(std::string_view requestFilter) {
    Run(requestFilter, false);
}

void RestCommand::ExecuteCache(std::string_view requestFilter) {
    Run(requestFilter, true);
}

void RestCommand::Run(std::string_view requestFilter, bool cacheForm) {
    // Counts every attempt, including one that later throws.
    ++executions_;
    // What the previous execution handed out dies now.
    registered_.clear();
    // Cleared before sending so that a call that throws leaves no stale reply for the Read
    // methods.
    reply_ = RestReply{};
    parsed_.reset();

    std::vector<std::string> urlArguments;
    std::vector<const RestParameter*> bodyParameters;
    for (const auto& parameter : parameters_) {
        if (!IsInput(parameter.MetaData())) {
            continue;
        }
        // Inputs go into the URL only until the first complex one; from then on every input,
        // simple or not, goes into the body, which keeps their order. Example: inputs (text, JSON,
        // bool) give one URL segment and a body of two values.
        if (bodyParameters.empty() && !IsComplex(parameter.MetaData())) {
            urlArguments.push_back(parameter.ToUrlText());
        } else {
            bodyParameters.push_back(&parameter);
        }
    }
    RestRequest request;
    request.method = RequestType;
    // ExecuteCache asks for the application/rest form instead of JSON.
    request.accept = cacheForm ? "application/rest" : "application/JSON";
    request.url = connection_.MethodUrl(Text, urlArguments, requestFilter);
    if (!bodyParameters.empty()) {
        // Checked before anything is sent, so a GET command with a JSON parameter fails without a
        // request.
        if (RequestType != "POST" && RequestType != "PUT") {
            throw std::logic_error("o comando " + Text + " tem parâmetros JSON e precisa ser POST ou PUT");
        }
        // A single body parameter is sent bare; two or more are wrapped, e.g.
        // {"_parameters":["a",true]}.
        if (bodyParameters.size() == 1) {
            request.body = bodyParameters.front()->ToJson();
        } else {
            request.body = R"({"_parameters":[)";
            for (std::size_t i = 0; i < bodyParameters.size(); ++i) {
                if (i > 0) {
                    request.body += ',';
                }
                request.body += bodyParameters[i]->ToJson();
            }
            request.body += "]}";
        }
    }
    // Call throws on a non-success answer, leaving reply_ empty from the reset above.
    reply_ = connection_.Call(request);
}

std::size_t RestCommand::ResultIndex(std::size_t ordinal) const {
    if (ordinal >= parameters_.size() || !IsResult(parameters_[ordinal].MetaData())) {
        throw std::out_of_range("o comando " + Text + " não tem resultado no parâmetro " +
                                std::to_string(ordinal));
    }
    // Counts the result parameters before `ordinal`. With directions (Input, Output, ReturnValue),
    // ordinal 2 maps to index 1 of the reply's "result" array.
    return static_cast<std::size_t>(
        std::count_if(parameters_.begin(), parameters_.begin() + static_cast<std::ptrdiff_t>(ordinal),
                      [](const RestParameter& p) { return IsResult(p.MetaData()); }));
}

const nlohmann::json& RestCommand::ResultValue(std::size_t ordinal) const {
    const std::size_t index = ResultIndex(ordinal);
    if (!parsed_) {
        // Parsed without exceptions and only once per execution; later reads reuse parsed_ until
        // the next Run resets it.
        auto parsed = nlohmann::json::parse(reply_.body, nullptr, false);
        if (parsed.is_discarded()) {
            throw ResponseFormatError(reply_.status,
                                      "resposta do servidor para " + Text + " não é JSON válido");
        }
        parsed_ = std::make_unique<nlohmann::json>(std::move(parsed));
    }
    const nlohmann::json* results = parsed_.get();
    // Accepts either a bare array or an object whose "result" member is an array; an object
    // without "result" falls through to the error below.
    if (results->is_object()) {
        const auto found = results->find("result");
        results = found != results->end() ? &*found : nullptr;
    }
    if (results == nullptr || !results->is_array()) {
        throw ResponseFormatError(reply_.status, "resposta do servidor para " + Text + " não tem \"result\"");
    }
    // A reply with fewer values than result parameters is reported with the count actually found.
    if (index >= results->size()) {
        throw ResponseFormatError(reply_.status, "resposta do servidor para " + Text + " tem " +
                                                     std::to_string(results->size()) +
                                                     " valor(es) em \"result\"");
    }
    return (*results)[index];
}

std::string RestCommand::ReadString(std::size_t ordinal) const {
    const auto& value = ResultValue(ordinal);
    if (!value.is_string()) {
        throw ResponseFormatError(
            reply_.status,
            "resposta do servidor para " + Text + ": esperava um texto e veio " + value.dump().substr(0, 80));
    }
    return value.get<std::string>();
}

bool RestCommand::ReadBoolean(std::size_t ordinal) const {
    const auto& value = ResultValue(ordinal);
    if (value.is_boolean()) {
        return value.get<bool>();
    }
    // DBX writes Booleans as true/false; tolerate the text form too.
    if (value.is_string() && (value == "true" || value == "false")) {
        return value == "true";
    }
    throw ResponseFormatError(
        reply_.status,
        "resposta do servidor para " + Text + ": esperava um booleano e veio " + value.dump().substr(0, 80));
}

bool RestCommand::ReadIsNull(std::size_t ordinal) const {
    return ResultValue(ordinal).is_null();
}

std::unique_ptr<TFDJSONDataSets> RestCommand::ReadDataSets(std::size_t ordinal) const {
    // Data sets are decoded from the raw body, not from parsed_, at the same result index, and
    // MaxMemoryResponseBytes is passed along.
    return DecodeDataSetsBody(reply_.body, ResultIndex(ordinal), reply_.status,
                              connection_.MaxMemoryResponseBytes);
}

bool RestCommand::Owns(const void* object) const noexcept {
    // Matches by pointer identity against objects registered since the last Run; Run clears them,
    // so an earlier object is no longer owned.
    return std::any_of(registered_.begin(), registered_.end(),
                       [object](const std::shared_ptr<void>& held) { return held.get() == object; });
}

}  // namespace kqz::cloud
