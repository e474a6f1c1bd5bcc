#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "dataaccess/storage/MemData.h"

namespace halvik::test {

struct FieldSpec {
    TDataType Type;
    uint16_t Length = 0;
    std::string Name = "";
    bool Fixed = false;
    uint16_t Scale = 0;
    // The field's actual (base) name; none: its name.
    std::optional<std::string> ActualName = std::nullopt;
};

// A record store whose fields are described from a list, as a record set describes its
// result columns.
class TestMemData : public TMemData {
public:
    explicit TestMemData(std::vector<FieldSpec> specs, const TDataTypeRules& rules = TDataTypeRules::Default())
        : TMemData(rules), FSpecs(std::move(specs)) {}

    // Describes the fields and opens the store.
    void Start() {
        InitFields();
        Open();
    }
    TFieldDesc& Field(size_t index) { return *FieldDescs()[index]; }

protected:
    void DescribeFields() override {
        uint16_t number = 0;
        for (const auto& spec : FSpecs) {
            auto field = CreateFieldDesc();
            field->SetDataType(spec.Type);
            field->FLength = spec.Length;
            field->FScale = spec.Scale;
            field->FName = spec.Name;
            field->FActualName = spec.ActualName.value_or(spec.Name);
            field->FFixed = spec.Fixed;
            field->FFieldNo = ++number;
            FieldDescs().Add(std::move(field));
        }
    }

private:
    std::vector<FieldSpec> FSpecs;
};

}  // namespace halvik::test
