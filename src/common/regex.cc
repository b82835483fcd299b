/*
 * Emits the one compiled copy of the Boost.Regex templates that the header declares extern. Both
 * lists must keep the same types: a declaration left without its definition here can end in
 * undefined symbols at link time.
 */
#include "common/regex.h"

template class boost::basic_regex<char, common::regex_detail::Traits>;
template class boost::re_detail_500::basic_regex_parser<char, common::regex_detail::Traits>;
template class boost::re_detail_500::basic_regex_creator<char, common::regex_detail::Traits>;
template class boost::re_detail_500::perl_matcher<
    common::regex_detail::StringIt, std::allocator<boost::sub_match<common::regex_detail::StringIt>>,
    common::regex_detail::Traits>;
template class boost::re_detail_500::perl_matcher<
    common::regex_detail::ViewIt, std::allocator<boost::sub_match<common::regex_detail::ViewIt>>,
    common::regex_detail::Traits>;
template class boost::match_results<common::regex_detail::StringIt>;
template class boost::match_results<common::regex_detail::ViewIt>;
