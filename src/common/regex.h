// Boost.Regex for the whole program, with its engine compiled once.
//
// The matcher and the pattern compiler are large templates; left to implicit
// instantiation, every file that matches a pattern compiles them again
// (about ten seconds apiece in an unoptimised sanitizer build). The
// declarations below send every such file to the one copy in regex.cc, for
// the pattern type and the two iterator types the program matches over.
#pragma once

#include <boost/regex.hpp>

#include <string>
#include <string_view>

namespace common::regex_detail {
using Traits = boost::regex_traits<char, boost::cpp_regex_traits<char>>;
using StringIt = std::string::const_iterator;
using ViewIt = std::string_view::const_iterator;
}  // namespace common::regex_detail

extern template class boost::basic_regex<char, common::regex_detail::Traits>;
extern template class boost::re_detail_500::basic_regex_parser<char, common::regex_detail::Traits>;
extern template class boost::re_detail_500::basic_regex_creator<char, common::regex_detail::Traits>;
extern template class boost::re_detail_500::perl_matcher<
    common::regex_detail::StringIt, std::allocator<boost::sub_match<common::regex_detail::StringIt>>,
    common::regex_detail::Traits>;
extern template class boost::re_detail_500::perl_matcher<
    common::regex_detail::ViewIt, std::allocator<boost::sub_match<common::regex_detail::ViewIt>>,
    common::regex_detail::Traits>;
extern template class boost::match_results<common::regex_detail::StringIt>;
extern template class boost::match_results<common::regex_detail::ViewIt>;
