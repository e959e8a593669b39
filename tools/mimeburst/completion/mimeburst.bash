# bash completion for mimeburst: commands, options, and the ids of the notes
# in the store that the line names (or the default store).

_mimeburst_commands="show list thread search export remove reindex"
_mimeburst_options="--store --index --node --json --quiet --log-level --announce
  --keep-original --again --dedupe --jobs --header-limit --part-limit --help --version"
_mimeburst_list_options="--from --subject --type --since --until --has-attachment --threads
  --sort --limit --count"

# The note ids of the store, asked of mimeburst with the --store, --index and
# --node of the line.
_mimeburst_ids() {
  local -a store=()
  local i
  for ((i = 1; i < COMP_CWORD; i++)); do
    case ${COMP_WORDS[i]} in
      --store | --index | --node) store+=("${COMP_WORDS[i]}" "${COMP_WORDS[i + 1]}") ;;
    esac
  done
  "${COMP_WORDS[0]}" "${store[@]}" --complete-ids 2>/dev/null
}

_mimeburst() {
  local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD - 1]}
  local command="" i word args=0
  COMPREPLY=()
  case $prev in
    --store)
      COMPREPLY=($(compgen -d -- "$cur"))
      return ;;
    --log-level)
      COMPREPLY=($(compgen -W "3 4 5" -- "$cur"))
      return ;;
    --sort)
      COMPREPLY=($(compgen -W "newest oldest relevance id" -- "$cur"))
      return ;;
    --dedupe)
      COMPREPLY=($(compgen -W "message-id" -- "$cur"))
      return ;;
    --index | --node | -j | --jobs | --header-limit | --part-limit | --from | --subject | \
      --type | --since | --until | --limit | --query | --name)
      return ;;
  esac
  # The command, and how many words it has been given so far.
  for ((i = 1; i < COMP_CWORD; i++)); do
    word=${COMP_WORDS[i]}
    case $word in
      --store | --index | --node | --log-level | -j | --jobs | --header-limit | --part-limit | \
        --from | --subject | --type | --since | --until | --sort | --limit | --query | --name | \
        --dedupe)
        ((i++)) ;;
      -*) ;;
      *)
        if [[ -z $command ]] && [[ " $_mimeburst_commands " == *" $word "* ]]; then
          command=$word
        elif [[ -n $command ]]; then
          ((args++))
        fi ;;
    esac
  done
  if [[ $cur == -* ]]; then
    local options=$_mimeburst_options
    case $command in
      list) options+=" $_mimeburst_list_options" ;;
      search) options+=" --sort --limit --count" ;;
      show) options+=" --original --structure --text" ;;
      export) options+=" --query --type --name --utf8" ;;
    esac
    COMPREPLY=($(compgen -W "$options" -- "$cur"))
    return
  fi
  case $command in
    show | remove | thread)
      COMPREPLY=($(compgen -W "$(_mimeburst_ids)" -- "$cur")) ;;
    export)
      if ((args == 0)); then
        COMPREPLY=($(compgen -W "$(_mimeburst_ids)" -- "$cur"))
      else
        COMPREPLY=($(compgen -d -- "$cur"))
      fi ;;
    list | search | reindex) ;;
    *)
      # The messages to burst, or a command.
      COMPREPLY=($(compgen -W "$_mimeburst_commands" -- "$cur") $(compgen -f -- "$cur")) ;;
  esac
}

complete -o filenames -F _mimeburst mimeburst
