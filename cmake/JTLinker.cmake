# lld links the statically linked test programs about five times faster than ld.bfd, in a
# fraction of its system time; used wherever the compiler takes it. Included by the main build
# and by the fuzz project.
include(CheckLinkerFlag)
check_linker_flag(CXX -fuse-ld=lld JT_HAS_LLD)
if(JT_HAS_LLD)
  add_link_options(-fuse-ld=lld)
endif()
