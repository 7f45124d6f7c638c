# Bash completion for velmor. Nothing installs it; load it in a shell with
#   source completion/velmor.bash
# or copy it to ~/.local/share/bash-completion/completions/velmor.

_velmor() {
  local cur prev words cword
  cur="${COMP_WORDS[COMP_CWORD]}"
  prev="${COMP_WORDS[COMP_CWORD-1]}"

  # The command is the first word that is not the global --registry and its value.
  local i=1 command=""
  while [[ $i -lt $COMP_CWORD ]]; do
    case "${COMP_WORDS[i]}" in
      --registry) i=$((i + 2)) ;;
      --registry=*) i=$((i + 1)) ;;
      *) command="${COMP_WORDS[i]}"; break ;;
    esac
  done

  if [[ "$prev" == "--registry" || "$prev" == "--hive" || "$prev" == "--offline-software" ||
        "$prev" == "--offline-user" ]]; then
    COMPREPLY=($(compgen -f -- "$cur"))
    return
  fi
  if [[ -z "$command" ]]; then
    COMPREPLY=($(compgen -W "demo register unregister create call typelib resources list script reg --registry --version --help" -- "$cur"))
    return
  fi

  local options="--help"
  case "$command" in
    register) options="--registry --dry-run --quiet --json --unregister --offline-software --offline-user --module-path --help" ;;
    unregister) options="--registry --dry-run --quiet --json --offline-software --offline-user --module-path --help" ;;
    create|demo|call) options="--registry --help" ;;
    list) options="--registry --json classes typelibs --help" ;;
    resources) options="--imports --json --help" ;;
    script) options="--register --unregister --set --registry --help" ;;
    reg)
      local sub="${COMP_WORDS[i+1]}"
      if [[ $COMP_CWORD -eq $((i + 1)) ]]; then
        COMPREPLY=($(compgen -W "query add delete export import compare load unload" -- "$cur"))
        return
      fi
      case "$sub" in
        query) options="--registry --hive --value --recurse" ;;
        add)
          if [[ "$prev" == "--type" ]]; then
            COMPREPLY=($(compgen -W "REG_SZ REG_EXPAND_SZ REG_MULTI_SZ REG_DWORD REG_QWORD REG_BINARY REG_NONE" -- "$cur"))
            return
          fi
          options="--registry --hive --value --type --data" ;;
        delete) options="--registry --hive --value" ;;
        export) options="--registry --hive --utf16" ;;
        import) options="--registry --hive --codepage" ;;
        load|unload) options="--registry" ;;
        compare) options="--codepage" ;;
      esac ;;
  esac
  if [[ "$cur" == -* ]]; then
    COMPREPLY=($(compgen -W "$options" -- "$cur"))
  else
    COMPREPLY=($(compgen -f -- "$cur"))
  fi
}

complete -o filenames -F _velmor velmor
