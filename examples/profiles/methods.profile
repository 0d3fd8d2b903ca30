# GET, SET and COMMIT through the example method library; UNSET and SHOW
# always run as commands. The library keeps its values in $QEL_EXAMPLE_STORE.
lib_path=/usr/lib/qel/libqel-file-methods.so
get=fileGet
set=fileSet
commit=fileCommit
unset=sed -i "/^%KEY%=/d" /var/lib/qel/values
show=cat /var/lib/qel/values
