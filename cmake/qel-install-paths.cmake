# Run at install time (install(CODE) includes it): where the installed
# examples keep their files, for CMAKE_INSTALL_PREFIX as the install is
# given it (also "cmake --install --prefix"), without DESTDIR, which only
# moves where the files are written, not what the installed ones name.
#   in:  QEL_LOCALSTATEDIR   CMAKE_INSTALL_LOCALSTATEDIR as configured
#   out: QEL_STATE_DIR       LOCALSTATEDIR/lib/qel: the storage and lock file
#        QEL_LOG_DIR         LOCALSTATEDIR/log: the log
# A relative LOCALSTATEDIR is placed as GNUInstallDirs places it: /var for
# the prefixes / and /usr, /var/opt/NAME for /opt/NAME, PREFIX/var else.
string(REGEX REPLACE "/+$" "" qel_prefix "${CMAKE_INSTALL_PREFIX}")
if(IS_ABSOLUTE "${QEL_LOCALSTATEDIR}")
  set(qel_state "${QEL_LOCALSTATEDIR}")
elseif(qel_prefix STREQUAL "" OR qel_prefix STREQUAL "/usr")
  set(qel_state "/${QEL_LOCALSTATEDIR}")
elseif(qel_prefix MATCHES "^/opt/")
  set(qel_state "/${QEL_LOCALSTATEDIR}${qel_prefix}")
else()
  set(qel_state "${qel_prefix}/${QEL_LOCALSTATEDIR}")
endif()
set(QEL_STATE_DIR "${qel_state}/lib/qel")
set(QEL_LOG_DIR "${qel_state}/log")
