# Values as key=value lines of the storage file. qel quotes the key and the
# value for the shell wherever they stand; in a SET whose command names the
# storage file, every "/" of the value arrives as "\/" for sed. The storage
# file starts with a comment line, so that sed always has a last line.
get=sed -n "s/^%KEY%=//p" %STORAGE_FILE%
set=sed -i -e "\$a %KEY%=%VALUE%" -e "/^%KEY%=/d" %STORAGE_FILE%
unset=sed -i "/^%KEY%=/d" %STORAGE_FILE%
show=grep -v "^#" %STORAGE_FILE%
commit=sync
