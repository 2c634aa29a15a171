# bash completion for vmtender                                    -*- shell-script -*-

_vmtender()
{
    local cur prev words cword
    _init_completion || return
    case $prev in
        --trickle | --ncpus | --memory_size_mb | --vmimage) return ;;
    esac
    COMPREPLY=($(compgen -W "--trickle --ncpus --memory_size_mb --vmimage --register_only
        --help --version" -- "$cur"))
} &&
    complete -F _vmtender vmtender
