// Table-driven cases name themselves, in CTest test names and in failure
// messages, instead of dumping their bytes. Include inside the anonymous
// namespace that declares the case structs, so argument lookup finds these.
#pragma once

template <typename Case>
std::string CaseName(const ::testing::TestParamInfo<Case>& info) {
    return info.param.name;
}

template <typename Case, typename = decltype(Case::name)>
std::ostream& operator<<(std::ostream& out, const Case& c) {
    return out << c.name;
}
