# zsh_complete.zsh FPATH PROGRAM LINE: prints LINE as zsh's completion leaves
# it after one TAB, in an interactive zsh on a pseudo-terminal whose fpath
# starts with FPATH and whose `mimeburst` is PROGRAM.
zmodload zsh/zpty || exit 2
zpty z zsh -f -i
local out
zpty -w z "bindkey -e; unsetopt prompt_sp; PS1=\$'\\x3e\\x3e '; fpath=($1 \$fpath);" \
  "autoload -U compinit; compinit -u -D; mimeburst() { ${(q)2} \"\$@\" };" \
  "compdef _mimeburst mimeburst"
# The prompt is written as escapes, so that only the shell's output holds it.
zpty -r -m z out '*>> *' || { print "no prompt"; exit 1 }
zpty -w -n z "$3"$'\t'
# The line completed, printed: typed as \x52ESULT for the same reason.
zpty -w -n z $'\C-aprint -r -- $\'\\x52ESULT:\' \n'
zpty -r -m z out $'*RESULT: *\n*' || { print "no result"; exit 1 }
out=${out##*RESULT: }
print -r -- ${out%%[$'\r\n']*}
zpty -d z
