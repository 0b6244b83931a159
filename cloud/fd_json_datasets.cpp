/*
 * Decodes a response's dataset list into a TFDJSONDataSets and marshals a list into a request
 * body, both through the codec.
 */
#include "cloud/fd_json_datasets.hpp"

#include "cloud/codec/dataset_list.hpp"
#include "cloud/rest_error.hpp"

namespace kqz::cloud {

std::unique_ptr<TFDJSONDataSets> DecodeDataSetsBody(std::string_view body, std::size_t resultIndex,
                                                    int status, std::uint64_t limit) {
    try {
        auto located = codec::ScanResultBody(body, resultIndex);
        if (!located) {
            return nullptr;
        }
        auto list = std::make_unique<TFDJSONDataSets>();
        for (const auto& encoded : *located) {
            list->Add(encoded.name, codec::DecodeDataSet(encoded, limit));
        }
        return list;
    } catch (const codec::CodecError& e) {
        throw ResponseFormatError(status, std::string("resposta do servidor ilegível: ") + e.what());
    }
}

std::string MarshalDataSets(const TFDJSONDataSets& list) {
    std::vector<codec::NamedDataset> sets;
    sets.reserve(list.Count());
    for (const auto& item : list.Items()) {
        // The entries point into `list`, which outlives the marshalling call.
        sets.emplace_back(item.name, &item.dataset);
    }
    return codec::WriteMarshalledDataSets(sets);
}

}  // namespace kqz::cloud
